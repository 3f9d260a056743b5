/*
 * Matches name=value words against the long names of the added options and hands each value to
 * set(). parse_opt handles one word, and find resolves its name by prefix, taking the first match
 * or only a unique one depending on unique_prefixes_. The string form of parse cuts words with
 * word_len, which lets a list option take later words; parse_file feeds each comment-stripped line
 * to it and on failure rebuilds the reason with why_refused, which repeats parse_opt's checks in
 * the same order.
 */
#include "nubix/util/OptParser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nubix/debug/Assert.h"

namespace nubix {

namespace {

const char kNameEnd[] = "= \t\r\n";
const char kWordSep[] = " \t\r\n";

}  // namespace

OptParser::~OptParser() {
  for (Opt* o : allopts_) {
    if (o != nullptr) delete o;
  }
  allopts_.clear();
}

void OptParser::addopt(Opt* opt) {
  ASSERT(opt != nullptr);
  // find and why_refused read every option's longopt_, so each must have one.
  ASSERT(opt->longopt_ != nullptr);
  allopts_.push_back(opt);
}

bool OptParser::parse_opt(const char* opt_str, size_t len, bool* invalid_value) {
  if (invalid_value != nullptr) *invalid_value = false;

  // Length of the name: the leading run without a name-end character. Only
  // whether it exceeds len matters beyond len, so look at most at
  // opt_str[len].
  size_t opt_len = 0;
  while (opt_len <= len && opt_str[opt_len] != '\0' &&
         strchr(kNameEnd, opt_str[opt_len]) == nullptr) {
    ++opt_len;
  }
  // No name ("=3") or a name running past the word is not an option.
  if (opt_len == 0 || opt_len > len) return false;

  const char* val = nullptr;
  size_t val_len = 0;
  // "level=" is refused as an empty value; a bare "verbose" leaves val null for set() to judge.
  if (opt_len < len && opt_str[opt_len] == '=') {
    val = opt_str + opt_len + 1;
    val_len = len - opt_len - 1;
    if (val_len == 0) {
      if (invalid_value != nullptr) *invalid_value = true;
      return false;
    }
  }

  match_t how;
  Opt* opt = find(opt_str, opt_len, &how);
  if (opt == nullptr) {
    // An unknown name is not a refused value, so parse_and_shift keeps it as a plain argument.
    if (how == MATCH_AMBIGUOUS && invalid_value != nullptr) *invalid_value = true;
    return false;
  }
  if ((opt->needval_ && val == nullptr) || opt->set(val, val_len) != 0) {
    if (invalid_value != nullptr) *invalid_value = true;
    return false;
  }
  return true;
}

Opt* OptParser::find(const char* name, size_t len, match_t* how) const {
  Opt* found = nullptr;
  int matches = 0;
  for (Opt* opt : allopts_) {
    if (strncmp(name, opt->longopt_, len) != 0) continue;
    if (!unique_prefixes_) {
      found = opt;  // the first in order of adding
      matches = 1;
      break;
    }
    // A whole name wins at once, even after earlier prefix matches, so "journal" beats an earlier
    // "journal_max".
    if (opt->longopt_[len] == '\0') {  // the whole name
      *how = MATCH_ONE;
      return opt;
    }
    if (matches++ == 0) found = opt;
  }
  *how = matches == 0 ? MATCH_NONE : matches == 1 ? MATCH_ONE : MATCH_AMBIGUOUS;
  // With unique prefixes on, "d" against "dir" and "domain" counts two matches: ambiguous, null.
  return matches == 1 ? found : nullptr;
}

size_t OptParser::name_len(const char* word) { return strcspn(word, kNameEnd); }

size_t OptParser::word_len(const char* p) const {
  size_t wlen = strcspn(p, kWordSep);
  size_t nlen = name_len(p);
  // Only a name=value word can run on; a bare name or "=x" is one word.
  if (nlen == 0 || nlen >= wlen || p[nlen] != '=') return wlen;
  match_t how;
  Opt* opt = find(p, nlen, &how);
  if (opt == nullptr || !opt->takes_words_) return wlen;
  for (;;) {
    size_t next = wlen + strspn(p + wlen, kWordSep);
    size_t len = strcspn(p + next, kWordSep);
    // For "allow=a, b port=25": "b" holds no "=" and joins, giving length 10; "port=25" stops it.
    // The blanks inside are separators to set().
    if (len == 0 || memchr(p + next, '=', len) != nullptr) return wlen;
    wlen = next + len;
  }
}

std::string OptParser::why_refused(const char* word, size_t len) const {
  size_t nlen = name_len(word);
  if (nlen > len) nlen = len;
  bool has_value = nlen < len && word[nlen] == '=';
  // Checked in parse_opt's order so that the reason matches the refusal.
  if (has_value && nlen + 1 == len) return "empty value";
  if (nlen == 0) return "no name";
  match_t how;
  Opt* opt = find(word, nlen, &how);
  if (how == MATCH_AMBIGUOUS) {
    std::string names;
    for (Opt* o : allopts_) {
      if (strncmp(word, o->longopt_, nlen) != 0) continue;
      names += names.empty() ? "" : ", ";
      names += o->longopt_;
    }
    return "ambiguous (" + names + ")";
  }
  if (opt == nullptr) return "no such setting";
  if (opt->needval_ && !has_value) return "needs a value";
  std::string accepted = opt->accepted();
  return accepted.empty() ? "bad value" : "bad value (" + accepted + ")";
}

bool OptParser::parse(const char* args, const char** invalidp) {
  const char* p = args;
  for (;;) {
    size_t wlen = word_len(p);
    if (wlen == 0) return true;
    // Unknown names and refused values both fail here.
    if (!parse_opt(p, wlen, nullptr)) {
      if (invalidp != nullptr) *invalidp = p;
      return false;
    }
    p += wlen;
    p += strspn(p, kWordSep);
  }
}

bool OptParser::parse(int argc, const char* const argv[], const char** invalidp) {
  for (int i = 0; i < argc; ++i) {
    if (!parse_opt(argv[i], strlen(argv[i]), nullptr)) {
      if (invalidp != nullptr) *invalidp = argv[i];
      return false;
    }
  }
  return true;
}

int OptParser::parse_and_shift(int argc, const char* argv[], const char** invalidp) {
  int last_slot = 0;
  int valid_count = 0;
  for (int i = 0; i < argc; ++i) {
    bool invalid_value = false;
    if (parse_opt(argv[i], strlen(argv[i]), &invalid_value)) {
      ++valid_count;
      continue;
    }
    // last_slot never passes i, so only slots already read are overwritten; a refused word is
    // moved too before -1.
    argv[last_slot++] = argv[i];
    if (invalid_value) {
      if (invalidp != nullptr) *invalidp = argv[i];
      return -1;
    }
  }
  // The slots from argc minus this count upward are left as they were.
  return valid_count;
}

bool OptParser::parse(const std::vector<std::string>& args, const char** invalidp) {
  for (const std::string& s : args) {
    if (!parse_opt(s.c_str(), s.size(), nullptr)) {
      if (invalidp != nullptr) *invalidp = s.c_str();
      return false;
    }
  }
  return true;
}

int OptParser::parse_file(const char* path, std::string* error) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    if (error != nullptr) *error = std::string("cannot read ") + path + ": " + strerror(errno);
    return -1;
  }
  char* line = nullptr;
  size_t cap = 0;
  int lineno = 0, ret = 0;
  ssize_t n;
  while (ret == 0 && (n = getline(&line, &cap, f)) >= 0) {
    ++lineno;
    std::string where = std::string(path) + ":" + std::to_string(lineno) + ": ";
    // Text behind a NUL would be skipped without a word: refuse the file.
    if (memchr(line, '\0', static_cast<size_t>(n)) != nullptr) {
      if (error != nullptr) *error = where + "NUL byte in the line";
      ret = -1;
      break;
    }
    // The comment is cut off; with no "#", strcspn stops at the line's own NUL and nothing
    // changes.
    line[strcspn(line, "#")] = '\0';
    const char* bad = nullptr;
    // Leading blanks are skipped because parse would stop at them with nothing set.
    if (!parse(line + strspn(line, kWordSep), &bad)) {
      if (error != nullptr) {
        // bad points into line, and word_len gives the same span parse used, list words included.
        size_t len = word_len(bad);
        *error = where + "bad setting '" + std::string(bad, len) + "': " + why_refused(bad, len);
      }
      ret = -1;
    }
  }
  // A read error (the path names a directory) must not pass for the end.
  if (ret == 0 && ferror(f)) {
    if (error != nullptr) *error = std::string("cannot read ") + path + ": " + strerror(errno);
    ret = -1;
  }
  // getline's buffer is reused across lines and freed once, failure or not.
  free(line);
  fclose(f);
  return ret;
}

}  // namespace nubix
