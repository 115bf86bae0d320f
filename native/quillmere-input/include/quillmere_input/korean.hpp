#pragma once
// Korean two-set (Dubeolsik) composition of the viewer's letter keys.
#include <memory>
#include <optional>
#include <string>

namespace quillmere_input {

// The keys typed since the last commit and the text they compose to.
// The text is recomposed from the keys, so removing a key is exact even
// after a syllable was split off ("안ㄴ" back to "안").
class HangulBuffer {
 public:
  HangulBuffer();
  ~HangulBuffer();
  HangulBuffer(HangulBuffer&&) noexcept;
  HangulBuffer& operator=(HangulBuffer&&) noexcept;

  // "a"–"z" and the shifted jamo "E O P Q R T W" are keys; nothing else is.
  static bool is_key(char32_t ch);
  // Adds a key; false (and nothing changes) for a character that is not one.
  bool put(char32_t key);
  // Removes the last key; false when there was none.
  bool remove_last();
  void clear();
  bool empty() const { return keys_.empty(); }
  // The syllables and loose (compatibility) jamo the keys compose to.
  const std::u32string& text() const { return text_; }

 private:
  void recompose();
  struct Context;
  std::unique_ptr<Context> context_;
  std::string keys_;
  std::u32string text_;
};

// One stretch of Korean typing: what was committed, the buffer, and what has
// been typed into the application so far.
struct KoreanComposer {
  HangulBuffer buffer;
  std::u32string committed;
  std::u32string rendered;

  // Appends the buffer's text to `committed` and empties the buffer.
  void flush_buffer();
  void reset();
  std::u32string target() const { return committed + buffer.text(); }
};

}  // namespace quillmere_input
