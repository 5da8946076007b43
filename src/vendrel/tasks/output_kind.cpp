/*
 * Tells what kind of file stands at an output path and stops a run that would replace one of
 * another kind. KindOfOutput tries the readers in turn, plan first, then definition, and looks at
 * the opening bytes only when both have refused the file. RefuseOutputOfOtherKind turns that
 * answer into a return or a fatal stop, so it has to be called before the output is written.
 */
#include "vendrel/tasks/output_kind.h"

#include <sys/stat.h>

#include "vendrel/formats/definition_file.h"
#include "vendrel/base/fatal.h"
#include "vendrel/base/logging.h"
#include "vendrel/tasks/part.h"
#include "vendrel/tasks/plan.h"
#include "vendrel/base/textfile.h"

namespace vendrel {
namespace {

// A part's title stands within its first bytes: the content type, then the title.
constexpr size_t kHeadBytes = 512;

}  // namespace

OutputKind KindOfOutput(const std::string& path, size_t threads, std::string* why) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return OutputKind::kNone;
  if (!S_ISREG(st.st_mode)) {
    *why = NotRegularFileError(path, st.st_mode);
    return OutputKind::kOther;
  }
  // `plan_err` is dropped on purpose: a file that is no plan may still be a definition, and the
  // reason passed on in `*why` is the definition reader's.
  Plan plan;
  std::string plan_err;
  if (ReadPlan(path, &plan, &plan_err)) return OutputKind::kPlan;
  List<CustomValue> custom;
  const std::string err = ReadCustomOf(path, threads, &custom);
  if (err.empty()) return HasPartRecord(custom) ? OutputKind::kPart : OutputKind::kDefinition;
  // A file cut short fails the definition reader but may keep its title, so a small head is enough
  // here. `*why` stays unset when the title is found.
  TextLimits head;
  head.max_bytes = kHeadBytes;
  const TextFile file = ReadTextFile(path, head);
  PartMark mark;
  if (file.outcome == TextFile::kRead && PartTitleOf(file.text, &mark)) {
    return OutputKind::kDamagedPart;
  }
  *why = err;
  return OutputKind::kOther;
}

std::string_view OutputKindText(OutputKind kind) {
  switch (kind) {
    case OutputKind::kNone:
      return "nothing";
    case OutputKind::kPart:
      return "a part";
    case OutputKind::kDamagedPart:
      return "a damaged part";
    case OutputKind::kDefinition:
      return "a definition";
    case OutputKind::kPlan:
      return "a plan";
    case OutputKind::kOther:
      break;
  }
  return "not a definition";
}

void RefuseOutputOfOtherKind(const std::string& path, OutputKind writes, size_t threads) {
  std::string why;
  const OutputKind kind = KindOfOutput(path, threads, &why);
  const bool part = writes == OutputKind::kPart;
  if (kind == OutputKind::kNone ||
      (part && (kind == OutputKind::kPart || kind == OutputKind::kDamagedPart)) ||
      (!part && kind == OutputKind::kPlan)) {
    return;
  }
  const std::string noun = part ? "part" : "plan";
  // KindOfOutput fills `why` for kOther; the other refused kinds are named by OutputKindText in
  // the message itself.
  if (kind == OutputKind::kOther) WriteLog(why);
  const std::string is = kind == OutputKind::kOther
                             ? "not a " + noun
                             : std::string(OutputKindText(kind)) + ", not a " + noun;
  Panic("Output is " + is + " (a " + noun + " replaces only a " + noun + "): " + path);
}

}  // namespace vendrel
