/*
 * Encrypts secrets into one-line texts and decrypts them again, under a key file that is read anew
 * for each operation. Encryption runs from the key through a random nonce, the cipher and its tag
 * to Base64. Decryption checks the shape of the text first and opens the key file only when that
 * holds. Only encryption may create the key, and it then reads the file back, so that the key in
 * use is the one on disk.
 */
#include "DataProtection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "Base64.h"
#include "FileHandle.h"
#include "Paths.h"

namespace {

constexpr std::string_view Prefix = "$lmdp1$";
// Twelve bytes is OpenSSL's default nonce length for GCM, which is why no call sets it. These
// sizes also fix the layout of stored values, so changing one makes existing texts unreadable.
constexpr size_t KeySize = 32, NonceSize = 12, TagSize = 16;

// The key, wiped when it goes out of scope.
struct TMachineKey {
  std::array<uint8_t, KeySize> Bytes{};
  ~TMachineKey() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
};

// Takes the error number as an argument, so that it is captured before the formatting here can
// disturb errno.
[[noreturn]] void Fail(std::string_view fmt, const std::string& path, int error) {
  throw EDataProtectionError(Format(fmt, path, SysErrorMessage(error)));
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  // A write may accept only part of the data, so the loop goes on from where the last one stopped
  // and repeats a call that a signal interrupted.
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes a fresh random key under a temporary name and links it into place, so that readers
// never see half a key and two processes that race here end with one key.
void CreateMachineKey(const std::string& path) {
  const std::string folder = FolderOf(path);
  if (!ForceDirectories(folder)) Fail("Cannot create the folder of the machine key %s: %s", path, errno);
  TMachineKey key;
  if (RAND_bytes(key.Bytes.data(), KeySize) != 1)
    throw EDataProtectionError("Cannot create the machine key: no random bytes");
  // The temporary file lies in the key's own folder because link works only within one file
  // system.
  std::string temp = path + ".XXXXXX";
  TFileHandle file(mkostemp(temp.data(), O_CLOEXEC));
  if (file.Get() < 0) Fail("Cannot create the machine key %s: %s", path, errno);
  int error = 0;
  // The chain stops at the first failing step, whose errno is saved before unlink can overwrite
  // it. The fsync comes before the link, so that the final name never leads to contents not yet on
  // disk.
  if (fchmod(file.Get(), 0600) != 0 || !WriteAll(file.Get(), key.Bytes.data(), KeySize) || fsync(file.Get()) != 0)
    error = errno;
  // Unlike rename, link does not replace an existing file. EEXIST means that another process got
  // there first; its key stands, this one is discarded, and ReadMachineKey then reads the
  // winner's.
  if (error == 0 && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) error = errno;
  unlink(temp.c_str());
  if (error != 0) Fail("Cannot create the machine key %s: %s", path, error);
  // Syncing the folder makes the new name itself durable. It is best effort: the key is already in
  // place, so a failure here raises nothing.
  TFileHandle dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) fsync(dir.Get());
}

// Fills the caller's key in place, so no second copy is left unwiped. With create false a missing
// file is an error.
void ReadMachineKey(TMachineKey& key, bool create) {
  const std::string path = MachineKeyFileName();
  // O_NOFOLLOW makes the open fail when the key's name is a symbolic link.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && create) {
    CreateMachineKey(path);
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  TFileHandle file(fd);
  if (fd < 0) {
    if (errno == ENOENT) throw EDataProtectionError(Format("The machine key %s is missing", path));
    Fail("Cannot read the machine key %s: %s", path, errno);
  }
  struct stat st {};
  if (fstat(file.Get(), &st) != 0) Fail("Cannot read the machine key %s: %s", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(KeySize))
    throw EDataProtectionError(
        Format("The machine key %s is damaged: %d bytes, not %d", path, static_cast<int64_t>(st.st_size), KeySize));
  // The size was checked above, so reaching the end of the file early means that it shrank in the
  // meantime.
  size_t done = 0;
  while (done < KeySize) {
    const ssize_t n = read(file.Get(), key.Bytes.data() + done, KeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot read the machine key %s: %s", path, errno);
    if (n == 0) throw EDataProtectionError(Format("The machine key %s is damaged", path));
    done += static_cast<size_t>(n);
  }
}

struct TCipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using TCipher = std::unique_ptr<EVP_CIPHER_CTX, TCipherFree>;

TCipher NewCipher() {
  TCipher c(EVP_CIPHER_CTX_new());
  if (!c) throw EDataProtectionError("Cannot set up the cipher");
  return c;
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict Base64 (the run-time's decoder skips what is not Base64, which would let a
// damaged value pass for a shorter one).
bool IsStrictBase64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  size_t end = s.size();
  // At most two "=" are taken off the end; a third one stays in the checked range and is rejected,
  // as is one in the middle. An empty text passes here and fails the caller's length check.
  for (int pad = 0; pad < 2 && end > 0 && s[end - 1] == '='; ++pad) --end;
  for (size_t i = 0; i < end; ++i) {
    if (!IsBase64Char(s[i])) return false;
  }
  return true;
}

}  // namespace

std::string MachineKeyFileName() { return CommonAppDataFolder() + "/Orvanta/Lumora/MachineKey"; }

// On a text shorter than the prefix, substr yields what there is, so the comparison is simply
// false.
bool IsProtectedText(std::string_view stored) { return stored.substr(0, Prefix.size()) == Prefix; }

std::string ProtectText(std::string_view clear) {
  if (clear.empty()) return std::string();
  // The limit keeps the length within the int that the EVP calls take.
  if (clear.size() > (1u << 30)) throw EDataProtectionError("The text is too long to protect");
  TMachineKey key;
  ReadMachineKey(key, true);
  // One buffer holds nonce, cipher text and tag in that order. A clear text of 5 bytes takes 12 +
  // 5 + 16 = 33 bytes, hence 44 Base64 characters and 51 with the prefix.
  TBytes sealed(NonceSize + clear.size() + TagSize);
  uint8_t* nonce = sealed.data();
  uint8_t* body = nonce + NonceSize;
  uint8_t* tag = body + clear.size();
  // GCM must never see the same nonce twice under one key, so each call draws a new one.
  // Protecting the same text twice therefore gives different results, which cannot be compared for
  // equality.
  if (RAND_bytes(nonce, NonceSize) != 1) throw EDataProtectionError("Cannot protect the text: no random bytes");
  TCipher c = NewCipher();
  int n = 0;
  // The prefix is authenticated too, so that the format cannot be swapped under the value.
  const bool ok = EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.Bytes.data(), nonce) == 1 &&
                  EVP_EncryptUpdate(c.get(), nullptr, &n, Bytes(Prefix), static_cast<int>(Prefix.size())) == 1 &&
                  EVP_EncryptUpdate(c.get(), body, &n, Bytes(clear), static_cast<int>(clear.size())) == 1 &&
                  EVP_EncryptFinal_ex(c.get(), body + n, &n) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, TagSize, tag) == 1;
  if (!ok) throw EDataProtectionError("Cannot protect the text");
  std::string text(Prefix);
  // The encoder breaks lines after 76 characters; the breaks are left out because IsStrictBase64
  // would refuse them.
  for (char ch : EncodeBase64(sealed)) {
    if (ch != '\r' && ch != '\n') text += ch;
  }
  return text;
}

std::string UnprotectText(std::string_view stored) {
  if (!IsProtectedText(stored)) return std::string(stored);
  const std::string_view encoded = stored.substr(Prefix.size());
  const char* damaged = "A protected value cannot be decrypted: it is damaged or was written under another machine key";
  if (!IsStrictBase64(encoded)) throw EDataProtectionError(damaged);
  TBytes sealed = DecodeBase64(encoded);
  // Without this check the subtraction below would wrap around for a value shorter than nonce and
  // tag together, 28 bytes.
  if (sealed.size() < NonceSize + TagSize) throw EDataProtectionError(damaged);
  TMachineKey key;
  ReadMachineKey(key, false);
  const size_t size = sealed.size() - NonceSize - TagSize;
  uint8_t* nonce = sealed.data();
  uint8_t* body = nonce + NonceSize;
  uint8_t* tag = body + size;
  std::string clear(size, '\0');
  uint8_t* out = reinterpret_cast<uint8_t*>(clear.data());
  TCipher c = NewCipher();
  int n = 0;
  // Mirrors the encryption: the prefix goes in as authenticated data before the cipher text, and
  // the expected tag must be set before the final call, which is the one that compares it.
  const bool ok = EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.Bytes.data(), nonce) == 1 &&
                  EVP_DecryptUpdate(c.get(), nullptr, &n, Bytes(Prefix), static_cast<int>(Prefix.size())) == 1 &&
                  EVP_DecryptUpdate(c.get(), out, &n, body, static_cast<int>(size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag) == 1 &&
                  EVP_DecryptFinal_ex(c.get(), out + n, &n) == 1;
  if (!ok) {
    // The text is decrypted into the buffer before the tag is verified, so after a failure it may
    // hold unauthenticated clear text, which is wiped and not returned.
    OPENSSL_cleanse(clear.data(), clear.size());
    throw EDataProtectionError(damaged);
  }
  return clear;
}
