// Shared test fixtures: the configuration file that the defaults give, a way to show line
// breaks in failure messages, and a scoped change of the local time zone.
#pragma once

#include <string>

namespace testing_support {

// The configuration file written from the built-in defaults with no template: sections and
// keys in their order, "=" aligned per section, CR LF line ends.
inline constexpr const char kDefaultIniLayout[] =
"[General]\r\n"
    "logPath = \r\n"
    "\r\n"
    "[Vendrel]\r\n"
    "tags         = \r\n"
    "publisher    = \r\n"
    "contactPoint = \r\n"
    "accessLevel  = Confidential\r\n"
    "rights       = Restricted\r\n"
    "license      = \r\n"
    "batch        = \r\n"
    "theme        = \r\n"
    "\r\n"
    "[Resources]\r\n"
    "author   = \r\n"
    "title    = documentName\r\n"
    "state    = active\r\n"
    "expires  = 7:0:0\r\n"
    "encoding = UTF-8\r\n"
    "version  = \r\n"
    "\r\n"
    "[Hash]\r\n"
    "hashAlgorithm    = SHA256\r\n"
    "signKey_File     = \r\n"
    "signKey_Password = \r\n"
    "\r\n"
    "[Network]\r\n"
    "proxyName       = \r\n"
    "proxyPort       = 0\r\n"
    "proxyUser       = \r\n"
    "proxyCredential = \r\n"
    "\r\n";

// `s` with every CR and LF shown as \r and \n, for one-line failure messages.
std::string ShowLineBreaks(const std::string& s);

// Sets TZ (a POSIX rule needs no zone database) for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace testing_support
