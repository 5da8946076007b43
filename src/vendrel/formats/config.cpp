#include "vendrel/formats/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include "inifile/inifile.h"
#include "inifile/inifile_read.h"
#include "inifile/inifile_write.h"
#include "vendrel/base/fatal.h"
#include "vendrel/base/logging.h"
#include "vendrel/base/result_output.h"
#include "vendrel/durable/safefile.h"
#include "vendrel/base/textfile.h"

namespace vendrel {
namespace {

EnvLookup& CurrentEnvLookup() {
  static EnvLookup lookup;
  return lookup;
}

std::optional<std::string> GetEnv(const std::string& name) {
  if (const EnvLookup& lookup = CurrentEnvLookup()) return lookup(name);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Whether the status of `path` can be read, whatever kind of entry it is.
bool StatusReadable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whether a status query says that `path` does not exist: the file is not there (ENOENT) or
// an element of its path is not a directory (ENOTDIR), so the directory it names is not
// there either. Other failures say nothing.
bool ReportedMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Layers the file at `ConfigPath` over `*c` (configuration::LoadConfig). `named`: the file
// was asked for by name, so one that exists and cannot be loaded stops the run.
bool LoadLayer(configuration* c, const std::string& ConfigPath, bool named);

// The most of a configuration file that is read; a larger one is refused, so a huge file
// named by mistake costs 16 MiB, not its size.
constexpr size_t kMaxConfigBytes = size_t{16} << 20;

// Reads the configuration file at `path` into `doc` (textfile.h: never waiting, a regular
// file only, at most kMaxConfigBytes). Leniently, a file that does not exist gives the empty
// document. A read that fails before the first three bytes is reported as the look for a
// byte-order mark; a node that is not a regular file as a read that failed.
bool ReadIniFile(const std::string& path, bool strict, inifile::Document* doc,
                 std::string* err) {
  TextLimits limits;
  limits.max_bytes = kMaxConfigBytes + 1;
  TextFile file = ReadTextFile(path, limits);
  if (file.outcome == TextFile::kNotOpened && !strict && file.open_error == ENOENT) {
    *doc = inifile::Document();
    return true;
  }
  if (file.outcome == TextFile::kReadFailed && file.text.size() < 3) file.err.insert(0, "BOM: ");
  if (file.outcome == TextFile::kNotOpened && file.open_error == 0) file.err.insert(0, "read ");
  if (file.outcome != TextFile::kRead) {
    *err = std::move(file.err);
    return false;
  }
  if (file.text.size() > kMaxConfigBytes) {
    *err = "read " + path + ": larger than 16 MiB";
    return false;
  }
  return inifile::Parse(file.text, doc, err);
}

// How each key of the file stands to its field.
enum class KeyKind {
  kText,     // the text field
  kPort,     // proxyPort, a decimal integer
  kTemplate,  // read into the field, but written only as the template has it
  kRead       // read into the field, never written: a file gets it from its author alone
};

struct KeySpec {
  const char* section;
  const char* key;
  KeyKind kind;
  std::string configuration::*field;  // null for proxyPort
};

using C = configuration;

// Every key, in the order in which SaveConfig sets them, which is also the order of keys new
// to a file. "version" is written but never read.
constexpr KeySpec kKeys[] = {
    {"General", "logPath", KeyKind::kText, &C::logPath},
    {"Vendrel", "tags", KeyKind::kText, &C::tags},
    {"Vendrel", "publisher", KeyKind::kText, &C::publisher},
    {"Vendrel", "contactPoint", KeyKind::kText, &C::contactPoint},
    {"Vendrel", "accessLevel", KeyKind::kText, &C::accessLevel},
    {"Vendrel", "rights", KeyKind::kText, &C::rights},
    {"Vendrel", "license", KeyKind::kText, &C::license},
    {"Vendrel", "batch", KeyKind::kText, &C::batch},
    {"Vendrel", "theme", KeyKind::kText, &C::theme},
    {"Resources", "author", KeyKind::kText, &C::author},
    {"Resources", "title", KeyKind::kText, &C::title},
    {"Resources", "state", KeyKind::kText, &C::state},
    {"Resources", "expires", KeyKind::kText, &C::expires},
    {"Resources", "encoding", KeyKind::kText, &C::encoding},
    {"Resources", "version", KeyKind::kText, &C::version},
    {"Resources", "names", KeyKind::kRead, &C::names},
    {"Hash", "hashAlgorithm", KeyKind::kText, &C::hashAlgorithm},
    {"Hash", "signKey_File", KeyKind::kText, &C::signKey_File},
    {"Hash", "signKey_Password", KeyKind::kTemplate, &C::signKey_Password},
    {"Network", "proxyName", KeyKind::kText, &C::proxyName},
    {"Network", "proxyPort", KeyKind::kPort, nullptr},
    {"Network", "proxyUser", KeyKind::kText, &C::proxyUser},
    {"Network", "proxyCredential", KeyKind::kTemplate, &C::proxyCredential},
};

// The order in which LoadConfig reads the keys (names are unique across sections).
constexpr const char* kReadOrder[] = {
    "logPath",   "tags",     "accessLevel", "rights",           "batch",
    "license",   "publisher", "contactPoint", "theme",          "title",
    "author",    "state",    "expires",     "encoding",         "names",
    "hashAlgorithm",
    "signKey_File", "signKey_Password", "proxyName", "proxyPort", "proxyUser",
    "proxyCredential",
};

constexpr const KeySpec& SpecOf(std::string_view key) {
  for (const KeySpec& entry : kKeys) {
    if (key == entry.key) return entry;
  }
  return kKeys[0];  // not reached: every name above is in kKeys
}

// Every key but "version" is read, each once.
constexpr bool ReadOrderIsComplete() {
  for (const KeySpec& entry : kKeys) {
    int seen = 0;
    for (const char* name : kReadOrder) seen += std::string_view(name) == entry.key;
    if (seen != (std::string_view(entry.key) == "version" ? 0 : 1)) return false;
  }
  return true;
}
static_assert(ReadOrderIsComplete());

// The values that must not land in a file others can read.
constexpr std::pair<const char*, const char*> kSecretKeys[] = {
    {"Hash", "signKey_Password"},
    {"Network", "proxyCredential"},
};

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kInt64Max : kInt64Min;
  return r;
}

int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kInt64Min : kInt64Max;
  return r;
}

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Expiry results are held within these years, far inside what the calendar functions and
// the local-time conversion can take.
constexpr int64_t kMinYear = -1'000'000'000;
constexpr int64_t kMaxYear = 1'000'000'000;
constexpr int64_t kMinDay = DaysFromCivil(kMinYear, 1, 1);
constexpr int64_t kMaxDay = DaysFromCivil(kMaxYear, 12, 31);
constexpr int64_t kSecondsPerDay = 86400;

}  // namespace

void SetEnvLookup(EnvLookup lookup) { CurrentEnvLookup() = std::move(lookup); }

std::string Loadenv(const std::string& key, const std::string& default_value) {
  std::optional<std::string> value = GetEnv(key);
  if (value && !value->empty()) return *value;
  return default_value;
}

int64_t ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(kInt64Max);
  uint64_t magnitude = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(ch - '0');
    // Once past the limit the number stays there, but every character is still checked.
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == limit ? kInt64Min : -static_cast<int64_t>(magnitude);
}

configuration NewConfiguration() {
  configuration c;
  c.softwareName = "ZEVODADOVIRODEDI";
  c.title = "documentName";
  c.state = "active";
  c.accessLevel = "Confidential";
  c.rights = "Restricted";
  c.expires = "7:0:0";
  c.encoding = "UTF-8";
  c.names = "name";
  c.batchInc = 0.001;
  c.hash = true;
  c.hashAlgorithm = "SHA256";
  const std::string found = findIni();
  // A file that cannot be read leaves the defaults; LoadLayer has reported it.
  if (!found.empty()) LoadLayer(&c, found, /*named=*/false);
  return c;
}

std::string findIni() {
  const std::string named = Loadenv("VENDREL_VENDREL_INI", "");
  if (!named.empty() && StatusReadable(named)) return named;
  for (const char* candidate : {"vendrel.ini", "./config/vendrel.ini"}) {
    if (StatusReadable(candidate)) return candidate;
  }
  const std::optional<std::string> home = GetEnv("HOME");
  if (home && !home->empty()) {
    const std::string in_home = *home + "/vendrel.ini";
    if (StatusReadable(in_home)) return in_home;
  }
  return "";
}

bool configuration::LoadConfig(const std::string& ConfigPath) {
  return LoadLayer(this, ConfigPath, /*named=*/!ConfigPath.empty());
}

namespace {

bool LoadLayer(configuration* c, const std::string& ConfigPath, bool named) {
  if (!ConfigPath.empty() && ReportedMissing(ConfigPath)) {
    WriteLog("Configuration path '" + ConfigPath + "' does not exist");
    return false;
  }
  std::string path = ConfigPath;
  bool read_file = true;
  if (path.empty()) {
    path = "vendrel.ini";
    read_file = !ReportedMissing(path);
  }

  if (read_file) {
    inifile::Document doc;
    std::string err;
    if (!ReadIniFile(path, /*strict=*/true, &doc, &err)) {
      WriteLog("Fail to read file: " + path);
      PrintOut("Fail to read file: " + err, /*line_feed=*/false);
      // Settings asked for by name and not in force would make a wrong definition.
      if (named) Panic("Configuration not loaded: " + path);
      return false;
    }
    for (const char* name : kReadOrder) {
      const KeySpec& entry = SpecOf(name);
      inifile::Section& section = doc.GetSection(entry.section);
      inifile::Key& key = section.GetKey(entry.key);
      if (entry.kind == KeyKind::kPort) {
        const std::string value = doc.TakeValue(section, key, "");
        if (!value.empty()) c->proxyPort = ParseDecimal(value);
      } else if (entry.field == &C::names) {
        // An absent or empty key keeps the value in force, which may be the default.
        const std::string value = doc.TakeValue(section, key, "");
        if (!value.empty()) {
          c->names = value;
          c->namesSet = true;
        }
      } else {
        std::string& field = c->*entry.field;
        field = doc.TakeValue(section, key, field);
      }
    }
    WriteLog("Loaded config file: " + path);
    c->configPath = path;
  }

  c->signKey_File = Loadenv("VENDREL_SIGNKEY_FILE", c->signKey_File);
  c->signKey_Password = Loadenv("VENDREL_SIGNKEY_PASSWORD", c->signKey_Password);
  c->logPath = Loadenv("VENDREL_LOGPATH", c->logPath);
  c->loaded = true;
  return true;
}

}  // namespace

bool configuration::SaveConfig(const std::string& ConfigPath) const {
  inifile::Document doc;
  std::string err;
  // Without a document to set the keys on, nothing can be written.
  if (!ReadIniFile("./vendrel.ini", /*strict=*/false, &doc, &err)) {
    // A format failure quotes the line with its line end; the log line is one line.
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    WriteLog("Error saving to '" + ConfigPath + "': template ./vendrel.ini: " + err);
    return false;
  }
  for (const KeySpec& entry : kKeys) {
    // The template keeps its layout: a key only read is neither added nor changed.
    if (entry.kind == KeyKind::kRead) continue;
    inifile::Key& key = doc.GetSection(entry.section).GetKey(entry.key);
    switch (entry.kind) {
      case KeyKind::kText:
        key.value = this->*entry.field;
        break;
      case KeyKind::kPort:
        key.value = std::to_string(proxyPort);
        break;
      case KeyKind::kTemplate:
      case KeyKind::kRead:
        break;  // the template's value, or empty for a key just added
    }
  }
  // A new file that carries a password or credential is readable by its owner alone; an
  // existing file keeps the permission bits it has.
  mode_t mode = 0666;
  for (const auto& [section, name] : kSecretKeys) {
    if (!doc.GetSection(section).GetKey(name).value.empty()) mode = 0600;
  }
  if (!ReplaceFile(ConfigPath, inifile::Text(doc), mode, &err)) {
    WriteLog("Error saving to '" + ConfigPath + "': " + err);
    return false;
  }
  return true;
}

bool ExpireDateAt(const std::string& expires, const Timestamp& now, Timestamp* out,
                  std::string* err) {
  int64_t parts[6] = {};
  size_t count = 0;
  std::string_view rest = expires;
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view part = rest.substr(0, colon);
    if (count < 6) parts[count] = ParseDecimal(part);
    ++count;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (count != 3 && count != 6) {
    *err = "Expires value '" + expires + "' is invalid";
    return false;
  }

  // The local calendar day and time of day of `now`.
  const int64_t wall_now = SatAdd(now.unix_seconds, now.offset_seconds);
  const int64_t day_now = FloorDiv(wall_now, kSecondsPerDay);
  const int64_t time_of_day = wall_now - day_now * kSecondsPerDay;
  const CivilDate date = CivilFromDays(day_now);

  // Years, months and days in one step: the month is normalised into the year first, then
  // the day counts on from the first of that month, so 31 January + 1 month is 3 March.
  int64_t months = SatAdd(SatMul(SatAdd(date.year, parts[0]), 12), date.month - 1);
  months = Clamp(SatAdd(months, parts[1]), kMinYear * 12, kMaxYear * 12 + 11);
  const int64_t year = FloorDiv(months, 12);
  const int month = static_cast<int>(months - year * 12) + 1;
  int64_t day = SatAdd(DaysFromCivil(year, month, 1), date.day - 1);
  day = Clamp(SatAdd(day, parts[2]), kMinDay, kMaxDay);

  // The same time of day on the new date, read on the local clock.
  const Timestamp shifted = LocalWallTime(day * kSecondsPerDay + time_of_day, now.nanos);
  if (count == 3) {
    const int64_t shifted_day =
        FloorDiv(shifted.unix_seconds + shifted.offset_seconds, kSecondsPerDay);
    *out = LocalWallTime(shifted_day * kSecondsPerDay, 0);
    return true;
  }

  int64_t t = shifted.unix_seconds;
  t = SatAdd(t, SatMul(parts[3], 3600));
  t = SatAdd(t, SatMul(parts[4], 60));
  t = SatAdd(t, parts[5]);
  const int64_t lo = kMinDay * kSecondsPerDay;
  const int64_t hi = kMaxDay * kSecondsPerDay + kSecondsPerDay - 1;
  const int32_t nanos = (t < lo || t > hi) ? 0 : now.nanos;
  *out = LocalTime(Clamp(t, lo, hi), nanos);
  return true;
}

Timestamp configuration::ExpireDate() const {
  Timestamp out;
  std::string err;
  if (!ExpireDateAt(expires, Now(), &out, &err)) Panic(err);
  return out;
}

}  // namespace vendrel
