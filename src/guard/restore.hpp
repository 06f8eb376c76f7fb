#pragma once
// Placeholders in an answer turned back into the values they stand for: in a whole JSON
// body, and in an event stream where one placeholder may be split over several events.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellmir::guard {

/// The value a placeholder stands for, if it is known.
using Lookup = std::function<std::optional<std::string>(std::string_view placeholder)>;

/// `body` with every known placeholder inside its JSON strings replaced by its value,
/// escaped for where it stands (twice inside `arguments`, a JSON text in a string);
/// nullopt when nothing was replaced, so the body is relayed as it came. Adds the number
/// of replacements to `restored`.
std::optional<std::string> restore_body(std::string_view body, const Lookup& lookup,
                                        std::uint64_t& restored);

/// Restores placeholders in a server-sent event stream. Events pass through unchanged
/// and at once unless a string value ends with what may be the beginning of a
/// placeholder; then events are held, in order, until the next events of that same
/// value show whether it is one (at most one placeholder's length of its text later).
/// A placeholder found is replaced in the event where it begins, and its other pieces
/// are taken out of the events that carried them.
class StreamRestorer {
 public:
  explicit StreamRestorer(Lookup lookup) : lookup_(std::move(lookup)) {}

  /// Takes the next bytes of the stream; returns the bytes that can go out now.
  std::string feed(std::string_view bytes);
  /// At the end of the stream: everything still held, unchanged where undecided.
  std::string finish();
  /// Placeholders restored so far.
  std::uint64_t restored() const { return restored_; }

 private:
  struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string text;
  };
  struct Held {
    std::string bytes;
    std::vector<Edit> edits;
  };
  struct Piece {
    std::uint64_t seq;
    std::size_t offset;
    std::size_t size;
  };
  struct Pending {
    std::string text;
    std::vector<Piece> pieces;
  };

  void take_event(std::string event, std::string& out);
  void take_string(const std::string& path, std::uint64_t seq, std::size_t begin, std::size_t end,
                   bool nested);
  void flush(std::string& out);

  Lookup lookup_;
  std::string partial_;
  std::deque<Held> held_;
  std::uint64_t first_seq_ = 0;
  std::size_t held_bytes_ = 0;
  std::map<std::string, Pending, std::less<>> pending_;
  std::uint64_t restored_ = 0;
};

}  // namespace quellmir::guard
