#include "quillmere_input/korean.hpp"

#include <hangul.h>

#include <stdexcept>

namespace quillmere_input {

struct HangulBuffer::Context {
  Context() : ic(hangul_ic_new("2")) {
    if (!ic) throw std::runtime_error("libhangul has no two-set keyboard");
  }
  ~Context() { hangul_ic_delete(ic); }
  HangulInputContext* ic;
};

HangulBuffer::HangulBuffer() : context_(std::make_unique<Context>()) {}
HangulBuffer::~HangulBuffer() = default;
HangulBuffer::HangulBuffer(HangulBuffer&&) noexcept = default;
HangulBuffer& HangulBuffer::operator=(HangulBuffer&&) noexcept = default;

bool HangulBuffer::is_key(char32_t ch) {
  if (ch >= U'a' && ch <= U'z') return true;
  return ch == U'E' || ch == U'O' || ch == U'P' || ch == U'Q' || ch == U'R' || ch == U'T' || ch == U'W';
}

bool HangulBuffer::put(char32_t key) {
  if (!is_key(key)) return false;
  keys_.push_back(static_cast<char>(key));
  recompose();
  return true;
}

bool HangulBuffer::remove_last() {
  if (keys_.empty()) return false;
  keys_.pop_back();
  recompose();
  return true;
}

void HangulBuffer::clear() {
  keys_.clear();
  text_.clear();
}

namespace {
void append(std::u32string& out, const ucschar* text) {
  for (; text && *text; ++text) out.push_back(static_cast<char32_t>(*text));
}
}  // namespace

void HangulBuffer::recompose() {
  HangulInputContext* ic = context_->ic;
  hangul_ic_reset(ic);
  text_.clear();
  for (char key : keys_) {
    hangul_ic_process(ic, key);
    append(text_, hangul_ic_get_commit_string(ic));
  }
  append(text_, hangul_ic_flush(ic));
}

void KoreanComposer::flush_buffer() {
  committed += buffer.text();
  buffer.clear();
}

void KoreanComposer::reset() {
  buffer.clear();
  committed.clear();
  rendered.clear();
}

}  // namespace quillmere_input
