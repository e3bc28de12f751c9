/*
 * Compiles a pattern once with the C library's extended syntax and searches texts with it. A
 * failed compilation stores the library's message and leaves compiled_ null instead of throwing.
 * The compiled expression is shared by copies, and its deleter runs regfree.
 */
#include "base/regex.h"

#include <climits>
#include <cstring>

namespace {

// regfree frees what regcomp allocated inside the struct, and delete frees the struct itself, so
// both calls are needed.
struct RegexFree {
  void operator()(regex_t* expression) const {
    regfree(expression);
    delete expression;
  }
};

}  // namespace

Regex::Regex(const std::string& pattern) : pattern_(pattern) {
  // c_str() would end the pattern at the NUL, so a shorter pattern would be compiled.
  if (pattern.find('\0') != std::string::npos) {
    error_ = "pattern contains a NUL character";
    return;
  }
  auto expression = std::make_unique<regex_t>();
  const int rc = regcomp(expression.get(), pattern.c_str(), REG_EXTENDED);
  if (rc != 0) {
    char message[256];
    regerror(rc, expression.get(), message, sizeof message);
    error_ = message;
    return;  // a failed regcomp leaves nothing to free
  }
  compiled_ = std::shared_ptr<const regex_t>(expression.release(), RegexFree());
}

std::size_t Regex::groupCount() const { return compiled_ ? compiled_->re_nsub : 0; }

bool Regex::search(const std::string& text, std::vector<std::string>* groups) const {
  if (!compiled_) return false;
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  if (groups == nullptr) return regexec(compiled_.get(), text.c_str(), 0, nullptr, 0) == 0;

  std::vector<regmatch_t> matches(compiled_->re_nsub + 1);
  if (regexec(compiled_.get(), text.c_str(), matches.size(), matches.data(), 0) != 0) return false;
  groups->assign(matches.size(), std::string());
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const regmatch_t& m = matches[i];
    // A group that took no part has rm_so of -1 and keeps the empty string from assign.
    if (m.rm_so < 0 || m.rm_eo < m.rm_so || static_cast<std::size_t>(m.rm_eo) > text.size()) continue;
    (*groups)[i].assign(text, static_cast<std::size_t>(m.rm_so), static_cast<std::size_t>(m.rm_eo - m.rm_so));
  }
  return true;
}
