/*
 * The throws live here; the formatting templates end in them.
 */
#include "Common.Error.h"

void RaiseSoftError(const std::string& message) { throw ESoftException(message); }

void RaiseHardError(const std::string& message) { throw EHardException(message); }
