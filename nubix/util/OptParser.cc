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
  if (opt_len == 0 || opt_len > len) return false;

  const char* val = nullptr;
  size_t val_len = 0;
  if (opt_len < len && opt_str[opt_len] == '=') {
    val = opt_str + opt_len + 1;
    val_len = len - opt_len - 1;
    if (val_len == 0) {
      if (invalid_value != nullptr) *invalid_value = true;
      return false;
    }
  }

  for (Opt* opt : allopts_) {
    if (strncmp(opt_str, opt->longopt_, opt_len) != 0) continue;
    if (opt->needval_ && val == nullptr) {
      if (invalid_value != nullptr) *invalid_value = true;
      return false;
    }
    if (opt->set(val, val_len) != 0) {
      if (invalid_value != nullptr) *invalid_value = true;
      return false;
    }
    return true;
  }
  return false;
}

bool OptParser::parse(const char* args, const char** invalidp) {
  const char* p = args;
  for (;;) {
    size_t wlen = strcspn(p, kWordSep);
    if (wlen == 0) return true;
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
    argv[last_slot++] = argv[i];
    if (invalid_value) {
      if (invalidp != nullptr) *invalidp = argv[i];
      return -1;
    }
  }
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
  while (ret == 0 && getline(&line, &cap, f) >= 0) {
    ++lineno;
    line[strcspn(line, "#")] = '\0';
    const char* bad = nullptr;
    if (!parse(line + strspn(line, kWordSep), &bad)) {
      if (error != nullptr) {
        *error = std::string(path) + ":" + std::to_string(lineno) + ": bad setting '" +
                 std::string(bad, strcspn(bad, kWordSep)) + "'";
      }
      ret = -1;
    }
  }
  free(line);
  fclose(f);
  return ret;
}

}  // namespace nubix
