#include "vendrel/verify.h"

#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/ascii.h"
#include "vendrel/config.h"
#include "vendrel/definition_file.h"
#include "vendrel/logging.h"
#include "vendrel/matchkey.h"
#include "vendrel/names_record.h"
#include "vendrel/paths.h"
#include "vendrel/scan.h"
#include "vendrel/threads.h"
#include "vendrel/walk.h"

namespace vendrel {
namespace {

// Files are measured as generation measures them: digest and record count in one pass.
constexpr bool kDigest = true;
constexpr bool kCount = true;

bool Before(const Timestamp& a, const Timestamp& b) {
  return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds : a.nanos < b.nanos;
}

// Digests in hexadecimal compare in either letter case.
bool EqualHex(std::string_view a, std::string_view b) { return EqualsIgnoringAsciiCase(a, b); }

// "OP PATH: reason" as "OP: reason", since the line names the path already; any other
// text as it stands.
std::string Reason(const std::string& path, const std::string& failure) {
  const std::string middle = " " + path + ": ";
  const size_t at = failure.find(middle);
  if (at == 0 || at == std::string::npos || failure.find(' ') != at) return failure;
  return failure.substr(0, at) + ": " + failure.substr(at + middle.size());
}

}  // namespace

Verifier::Verifier(List<CheckedResource> resources, const Timestamp& now, size_t threads)
    : resources_(resources ? std::move(*resources) : std::vector<CheckedResource>()),
      now_(now),
      holder_(resources_.size(), kNone) {
  IndexMatchKeys(
      resources_.size(), [this](size_t i) { return KeyOf(i); }, threads, &index_, &first_);
}

std::string Verifier::KeyOf(size_t i) const {
  return MatchKey(resources_[i].DocumentName, resources_[i].Url);
}

std::string Verifier::Differences(const CheckedResource& r, const FileFacts& facts) {
  std::string differs;
  auto add = [&differs](const std::string& part) {
    if (!differs.empty()) differs += ", ";
    differs += part;
  };
  if (r.Length != facts.size) {
    add("length " + std::to_string(r.Length) + " -> " + std::to_string(facts.size));
  }
  if (!r.HashValue.empty() && !EqualHex(r.HashValue, facts.digest_hex)) add("digest");
  if (r.HasRecordCount) {
    const std::string measured = std::to_string(facts.line_feeds);
    if (r.RecordCount != measured) add("records " + r.RecordCount + " -> " + measured);
  }
  return differs;
}

Verifier::FileCheck Verifier::Check(const std::string& path, const std::string& name,
                                    const FileFacts& facts) const {
  FileCheck check;
  if (!LeftOutReason(path, facts).empty()) {
    check.left_out = true;
    return check;
  }
  const std::string_view document_name =
      DocumentNameOf(RelativeToRoot(clean_root_, path, name), name, key_);
  check.key = MatchKey(document_name, FileUrl(document_name));
  check.hash = KeyIndex::Hash(check.key);
  check.resource = index_.Find(check.hash, [&](size_t p) { return KeyOf(p) == check.key; });
  const std::string& unreadable = facts.open_error.empty() ? facts.read_error : facts.open_error;
  if (!unreadable.empty()) {
    check.unreadable = true;
    check.detail = Reason(path, unreadable);
  } else if (check.resource != kNone) {
    check.detail = Differences(resources_[check.resource], facts);
  }
  return check;
}

void Verifier::Add(const std::string& path, FileCheck check) {
  if (check.left_out) return;
  size_t* holder_of_new = nullptr;
  if (check.resource == kNone) {
    size_t k = new_index_.Find(check.hash, [&](size_t p) { return new_keys_[p] == check.key; });
    if (k == KeyIndex::kNone) {
      k = new_keys_.size();
      new_index_.Insert(check.hash, k);
      new_keys_.push_back(std::move(check.key));
      new_holder_.push_back(kNone);
    }
    holder_of_new = &new_holder_[k];
  }
  size_t& holder = holder_of_new != nullptr ? *holder_of_new : holder_[check.resource];
  if (holder != kNone) {
    Entry& earlier = entries_[holder];
    if (earlier.finding != Finding::kUnreadable) {
      earlier.finding = Finding::kShadowed;
      earlier.detail.clear();
    }
  }
  Entry entry{Finding::kMatch, path, std::move(check.detail)};
  if (check.unreadable) {
    entry.finding = Finding::kUnreadable;
  } else if (check.resource == kNone) {
    entry.finding = Finding::kNew;
  } else if (!entry.detail.empty()) {
    entry.finding = Finding::kChanged;
  }
  holder = entries_.size();
  entries_.push_back(std::move(entry));
}

void Verifier::AddFailure(const std::string& path, const std::string& failure) {
  entries_.push_back(Entry{Finding::kUnreadable, path, Reason(path, failure)});
  unlisted_.Add(clean_root_, path, failure);
}

VerifyReport Verifier::Finish() const {
  VerifyReport report;
  std::string& text = report.text;
  int64_t match = 0, changed = 0, missing = 0, fresh = 0, unreadable = 0, shadowed = 0;
  for (const Entry& e : entries_) {
    switch (e.finding) {
      case Finding::kMatch:
        ++match;
        break;
      case Finding::kChanged:
        ++changed;
        text.append("CHANGED ").append(e.path).append(": ").append(e.detail).push_back('\n');
        break;
      case Finding::kNew:
        ++fresh;
        text.append("NEW ").append(e.path).push_back('\n');
        break;
      case Finding::kUnreadable:
        ++unreadable;
        text.append("UNREADABLE ").append(e.path).append(": ").append(e.detail).push_back('\n');
        break;
      case Finding::kShadowed:
        ++shadowed;
        text.append("SHADOWED ").append(e.path).push_back('\n');
        break;
    }
  }
  const size_t count = resources_.size();
  int64_t maybe_below = 0;  // under `name`: missing resources that may lie below a failure
  for (size_t i = 0; i < count; ++i) {
    if (first_[i] && holder_[i] != kNone) continue;
    const CheckedResource& r = resources_[i];
    const bool could_match = first_[i] && !unlisted_.empty() && FileCanHave(r.DocumentName, r.Url, key_);
    const std::string* below =
        could_match && key_ == NameKey::kPath ? unlisted_.Over(r.DocumentName) : nullptr;
    if (below != nullptr) {
      ++unreadable;
      text.append("UNREADABLE ").append(r.DocumentName).append(": ").append(*below);
      text.push_back('\n');
      continue;
    }
    ++missing;
    if (could_match && key_ == NameKey::kName) ++maybe_below;
    text.append("MISSING ").append(r.DocumentName).push_back('\n');
  }
  for (size_t i = 0; i < count; ++i) {
    const CheckedResource& r = resources_[i];
    if (r.Expires == kZeroTimestamp || !Before(r.Expires, now_)) continue;
    char stamp[kMaxTimestampText];
    std::string err;
    const size_t n = FormatTimestamp(r.Expires, stamp, &err);
    text.append("EXPIRED ").append(r.DocumentName).append(": ");
    text.append(n > 0 ? std::string(stamp, n) : err).push_back('\n');
  }
  text += "Verified " + std::to_string(count) + " resources: " + std::to_string(match) +
          " match, " + std::to_string(changed) + " changed, " + std::to_string(missing) +
          " missing; " + std::to_string(fresh) + " new, " + std::to_string(unreadable) +
          " unreadable, " + std::to_string(shadowed) + " shadowed\n";
  if (maybe_below > 0) {
    text += std::to_string(maybe_below) +
            (maybe_below == 1 ? " missing resource may" : " missing resources may") +
            " lie below directories that could not be listed\n";
  }
  report.status = changed + missing + fresh + unreadable > 0 ? 1 : 0;
  return report;
}

int VerifyTree(const std::string& ConfigPath, const std::string& SourcePath,
               const std::string& DefinitionPath) {
  SetMemoryUse("reading the configuration");
  configuration config = NewConfiguration();
  if (!ConfigPath.empty()) config.LoadConfig(ConfigPath);
  // An invalid setting stops the run before the definition is read.
  NameKey key = NameKey::kName;
  if (!ParseNameKey(config.names, &key)) FatalLog(InvalidNameKeyText(config.names));
  SetMemoryUse("loading '" + DefinitionPath + "'");
  List<CustomValue> custom;
  auto [resources, err] = LoadForVerify(DefinitionPath, ThreadCount(), &custom);
  if (!err.empty()) {
    WriteLog(err);
    Panic("Unable to load existing Vendrel defintion: " + DefinitionPath);
  }
  // The key the definition records counts where no configuration sets one.
  key = KeyInForce(config, &custom, DefinitionPath);
  SetMemoryUse("checking '" + SourcePath + "'");
  // The verifier outlives the run, as generation's definition does: freeing its records and
  // index one by one would only delay the end of the process, which hands all of its memory
  // back at once. It is kept, reachable from here, until the next call or the end.
  static Verifier* kept = nullptr;
  delete kept;
  kept = new Verifier(std::move(resources), Now(), ThreadCount());
  Verifier& verifier = *kept;
  verifier.SetNaming(key, CleanPath(SourcePath));
  // The walk and the reads of generation without the resources: the same driver, the same
  // pool of workers measuring ahead, the same progress line. Each file is checked on the
  // thread that measured it; only its place among the findings is settled here, in walk
  // order. Walk failures go on to the report instead of ending the run.
  TreeScan<Verifier::FileCheck> scan;
  scan.workers = WorkerCount(SourcePath);
  scan.digest = kDigest;
  scan.count = kCount;
  scan.progress = true;
  // The definition itself, when it lies in the tree, is left out as generation leaves out
  // its output.
  scan.exclude = IdentityOf(DefinitionPath);
  scan.after_measure = [&](TreeScan<Verifier::FileCheck>::Job& job, size_t) {
    job.payload = verifier.Check(job.path, job.name, job.facts);
  };
  scan.in_order = [&](TreeScan<Verifier::FileCheck>::Job& job) {
    Verifier::FileCheck& check = job.payload;
    if (check.left_out) {
      // The files that generation leaves out get its log lines.
      bool logged = false;
      const std::string left_out = LeftOutReason(job.path, job.facts, &logged);
      if (logged && !left_out.empty()) WriteLog(left_out);
    }
    verifier.Add(job.path, std::move(check));
  };
  scan.failed = [&](const std::string& path, bool examined, const std::string& failure) {
    // Only the source itself comes with that path; without it there is nothing to check.
    if (!examined && path == SourcePath) Panic(failure);
    verifier.AddFailure(path, failure);
  };
  ScanTree(SourcePath, scan);
  const VerifyReport report = verifier.Finish();
  PrintOut(report.text, /*line_feed=*/false);
  return report.status;
}

}  // namespace vendrel
