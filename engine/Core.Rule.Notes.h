// Work on streams that needs the database, done in three steps so that no frame waits for it:
// the streams are noted under the rule list's lock with what the work needs of them, the
// database is read or written without that lock, and under it again what the work found goes
// to each noted stream that is still there. The usage flush, the quota evaluation and the
// usage page work this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "Core.Rule.h"

template <class T>
class TStreamNotes {
 public:
  struct TNote {
    TNotedStream Stream;
    T Data;
  };
  // How a noted stream is found again: the same object, whatever its ID became meanwhile (a
  // flush, which gives the IDs itself), or the same object with the same row (work that read
  // the stream's rows).
  enum class TFind { fSameObject, fSameRow };

  // Under the list's lock: notes the stream, and gives the data to fill in for it.
  T& Note(const TCoreRuleList& list, const TCoreRuleItem& rule, const TCoreRuleStreamItem& stream) {
    if (FNotes.empty()) FFlushes = list.FlushGeneration();
    TNote& note = FNotes.emplace_back();
    note.Stream = TNotedStream::Of(rule, stream);
    return note.Data;
  }

  bool Empty() const noexcept { return FNotes.empty(); }
  size_t Size() const noexcept { return FNotes.size(); }
  // The notes in the order noted; a note stays where it is while others are added.
  auto begin() noexcept { return FNotes.begin(); }
  auto end() noexcept { return FNotes.end(); }

  // Under the list's lock: f(stream, note) for each note whose stream is still there, in the
  // order noted.
  template <class F>
  void ForEachFound(const TCoreRuleList& list, TFind find, F&& f) {
    for (TNote& note : FNotes) {
      TCoreRuleStreamItem* stream = find == TFind::fSameRow
                                        ? list.FindNoted(note.Stream)
                                        : list.FindStream(note.Stream.RuleID, note.Stream.Key, note.Stream.Serial);
      if (stream != nullptr) f(*stream, note);
    }
  }

  // Under the list's lock, for work that read the usage tables without holding flushes off:
  // no flush has moved counts from the streams into the tables since the first note (and none
  // was doing so then), so what was read of the tables and what the streams hold beyond them
  // still add up to each byte once.
  bool TablesUnmoved(const TCoreRuleList& list) const noexcept {
    return FNotes.empty() || (FFlushes % 2 == 0 && list.FlushGeneration() == FFlushes);
  }

 private:
  std::deque<TNote> FNotes;
  uint64_t FFlushes = 0;
};
