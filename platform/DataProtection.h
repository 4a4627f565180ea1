// Machine-scope protection of stored secrets (passwords in the database): AES-256-GCM under
// a 32-byte machine key kept in a file of its own (mode 0600) beside the database. The key is
// created on the first encryption and never replaced: replacing it would lose every stored
// secret.
//
// A protected text is "$lmdp1$" followed by the Base64 of nonce (12 bytes), cipher text and
// tag (16 bytes), on one line. Any other text is a clear value (from an older store).
#pragma once

#include <string>
#include <string_view>

#include "SysUtils.h"

// A protected text that cannot be decrypted (damaged, or written under another machine's
// key), or a machine key that is missing, unreadable or of the wrong size.
LM_DECLARE_EXCEPTION(EDataProtectionError, Exception);

// $LM_ROOT/var/lib/Orvanta/Lumora/MachineKey
std::string MachineKeyFileName();

// The protected form of a clear text; an empty text stays empty. Creates the machine key
// when there is none yet.
std::string ProtectText(std::string_view clear);

// Whether a stored text is in the protected form.
bool IsProtectedText(std::string_view stored);

// The clear text of a stored value: a protected text is decrypted, any other text is returned
// as it stands (a clear value written before protection). Raises EDataProtectionError when a
// protected text cannot be decrypted; never creates a key.
std::string UnprotectText(std::string_view stored);
