// The run's settings: the `configuration` record with its built-in defaults, the discovery
// of a configuration file, loading it (and the environment overrides), saving it as a
// template, and the expiry rule `ExpireDate`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vendrel/base/timestamp.h"

namespace vendrel {

struct configuration {
  std::string softwareName;
  std::string logPath;
  std::string publisher;
  std::string contactPoint;
  std::string accessLevel;
  std::string license;
  std::string rights;
  std::string tags;
  std::string theme;
  std::string batch;
  double batchInc = 0;
  std::string title;
  std::string author;
  std::string state;
  std::string version;
  std::string expires;
  std::string encoding;
  // How resources are keyed (naming.h): "name" (the default, also when empty) or "path".
  // Read from the file, never written to it. `namesSet`: a file read gave it a value, as
  // against the default, so that a definition's own record of its key (names_record.h) counts
  // only where no configuration says.
  std::string names;
  bool namesSet = false;
  bool hash = false;
  std::string hashAlgorithm;
  std::string signKey_File;
  std::string signKey_Password;
  std::string proxyName;
  int64_t proxyPort = 0;
  std::string proxyUser;
  std::string proxyCredential;
  bool loaded = false;
  std::string configPath;

  // Layers the file at `ConfigPath` (or "vendrel.ini" when empty) over the record, then the
  // environment overrides. True when the file was read and applied, or when the path was
  // empty and there was no file to read; false, with a log line, when the path names
  // nothing. A file named (a non-empty path) that exists but cannot be read, is larger than
  // 16 MiB or breaks the format stops the run after the "Fail to read file" lines, with
  // "panic: Configuration not loaded: PATH": every task reads its `-c` file through here
  // before it writes anything. "vendrel.ini" taken for an empty path, like the file
  // NewConfiguration's search finds, only reports such a failure, and returns false.
  bool LoadConfig(const std::string& ConfigPath);
  // Writes the record to `ConfigPath` over the template "./vendrel.ini". True when written.
  bool SaveConfig(const std::string& ConfigPath) const;
  // The expiry time from `expires` and the current time; an invalid rule is a fatal stop.
  Timestamp ExpireDate() const;
};

// The defaults, with the first configuration file that findIni finds layered over them.
configuration NewConfiguration();

// The path of the configuration file to use, or empty when there is none.
std::string findIni();

// The environment variable `key` when it is set and not empty, else `default_value`.
std::string Loadenv(const std::string& key, const std::string& default_value);

// Reads an environment variable: its value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Replaces the lookup behind Loadenv and the home directory of findIni (HOME), so tests can
// run against an environment of their own. An empty function restores getenv.
void SetEnvLookup(EnvLookup lookup);

// A signed decimal integer: an optional "+" or "-" and one or more digits, nothing else.
// Any other text gives 0; a number beyond the 64-bit range gives the nearest limit.
int64_t ParseDecimal(std::string_view text);

// The expiry rule evaluated at `now` (a local time). On an invalid rule returns false with
// `err` set to "Expires value '<expires>' is invalid". Results beyond the years +-10^9 are
// held at those limits.
bool ExpireDateAt(const std::string& expires, const Timestamp& now, Timestamp* out,
                  std::string* err);

}  // namespace vendrel
