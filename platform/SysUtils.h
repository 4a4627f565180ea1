// Run-time pieces that the system's code is written against: the exception base that carries
// its class name, and the Format subset.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

// Base of every exception the system raises. The class name travels with the exception,
// since logs show it beside the message.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  virtual const char* ClassName() const noexcept { return "Exception"; }
  const std::string& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

// Declares an exception class that derives from Base and reports Name as its class name.
#define LM_DECLARE_EXCEPTION(Name, Base)                                    \
  class Name : public Base {                                                \
   public:                                                                  \
    using Base::Base;                                                       \
    const char* ClassName() const noexcept override { return #Name; }       \
  }

LM_DECLARE_EXCEPTION(EConvertError, Exception);

// The class name of any exception: ours carry it, others report their C++ type.
std::string ExceptionClassName(const std::exception& e);

// One argument of Format: text, an integer or a floating-point number.
class TFormatArg {
 public:
  enum class TKind { Text, Signed, Unsigned, Float };

  TFormatArg(std::string_view s) : FKind(TKind::Text), FText(s) {}
  TFormatArg(const std::string& s) : FKind(TKind::Text), FText(s) {}
  TFormatArg(const char* s) : FKind(TKind::Text), FText(s ? s : "") {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  TFormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      FKind = TKind::Signed;
      FSigned = v;
    } else {
      FKind = TKind::Unsigned;
      FUnsigned = v;
    }
  }
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  TFormatArg(T v) : TFormatArg(static_cast<std::underlying_type_t<T>>(v)) {}
  TFormatArg(double v) : FKind(TKind::Float), FFloat(v) {}

  TKind Kind() const { return FKind; }
  std::string_view Text() const { return FText; }
  int64_t Signed() const { return FSigned; }
  uint64_t Unsigned() const { return FUnsigned; }
  double Float() const { return FFloat; }

 private:
  TKind FKind = TKind::Text;
  std::string_view FText;
  int64_t FSigned = 0;
  uint64_t FUnsigned = 0;
  double FFloat = 0;
};

// Formats like the run-time's Format: %s, %d, %u, %x (upper-case hexadecimal) and %f (fixed
// point, 2 decimals unless a precision is given, '.' as the decimal separator, exact ties
// rounded away from zero: 1.125 gives "1.13"), with an optional index ("%1:s"), '-' for left
// alignment, a width and a precision, either of which may be '*'; "%%" is a percent sign. A
// mismatch raises EConvertError.
std::string FormatArgs(std::string_view fmt, const TFormatArg* args, size_t count);

template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(fmt, nullptr, 0);
  } else {
    const TFormatArg list[] = {TFormatArg(args)...};
    return FormatArgs(fmt, list, sizeof...(A));
  }
}

// A failed operating-system call, with the system's text for its error number.
class EOSError : public Exception {
 public:
  EOSError(int errorCode, std::string message) : Exception(std::move(message)), FErrorCode(errorCode) {}
  const char* ClassName() const noexcept override { return "EOSError"; }
  int ErrorCode() const noexcept { return FErrorCode; }

 private:
  int FErrorCode;
};

// The system's text for an error number.
std::string SysErrorMessage(int errorCode);
// Raises EOSError for an error number (errno by default).
[[noreturn]] void RaiseLastOSError(int errorCode);
[[noreturn]] void RaiseLastOSError();
// Raises EOSError for an error number.
[[noreturn]] inline void RaiseOSError(int error) { RaiseLastOSError(error); }
