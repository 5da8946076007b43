// The files of one run whose resource a later file of the same run replaced: files that share
// their match key (in the default `names` setting, their name) with a later file and so are
// not described. A run counts them and keeps the first pair, to say so in one log line after
// the walk. Fed by whatever places the run's resources (generation over one tree, a merge of
// parts, which may add a part's own count and pair); one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vendrel {

class SharedNames {
 public:
  // The file `earlier` of this run lost its resource to `later`.
  void Add(std::string_view earlier, std::string_view later);
  // `count` such files (of a part run), `earlier` and `later` their first pair; counts add
  // up, the first pair added stays the first.
  void Add(uint64_t count, std::string_view earlier, std::string_view later);

  uint64_t count() const { return count_; }
  const std::string& first_earlier() const { return earlier_; }
  const std::string& first_later() const { return later_; }

  // "N files share their name with a later file and are not described (first: 'EARLIER' by
  // 'LATER')", or empty when there are none.
  std::string LogLine() const;

 private:
  uint64_t count_ = 0;
  std::string earlier_;
  std::string later_;
};

}  // namespace vendrel
