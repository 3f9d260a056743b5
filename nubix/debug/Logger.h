// Gives an object its own log path and class name so that its lines can be
// switched by path ("/nubix/io/FileIOClient") or by class name through the
// log rules. A plain, non-virtual base; copying copies the path.
//
// The class name is kept by pointer and must outlive the object (a literal).
// The path is at most 63 characters and always begins with "/".
#ifndef NUBIX_DEBUG_LOGGER_H
#define NUBIX_DEBUG_LOGGER_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "nubix/debug/Log.h"

namespace nubix {

class Logger {
 public:
  static const size_t LOGPATH_SIZE = 64;

  __attribute__((format(printf, 3, 4)))
  Logger(const char* classname, const char* fmt, ...)
      : classname_(classname), baselen_(0) {
    va_list ap;
    va_start(ap, fmt);
    vlogpathf(fmt, ap);
    va_end(ap);
  }

  Logger(const char* classname, const std::string& logpath)
      : classname_(classname), baselen_(0) {
    set_logpath(logpath.c_str());
  }

  void vlogpathf(const char* fmt, va_list ap) {
    if (fmt[0] == '/') {
      log_vsnprintf(logpath_, LOGPATH_SIZE, fmt, ap);
    } else {
      char tmp[LOGPATH_SIZE];
      log_vsnprintf(tmp, sizeof(tmp), fmt, ap);
      snprintf(logpath_, LOGPATH_SIZE, tmp[0] == '/' ? "%s" : "/%s", tmp);
    }
    baselen_ = strlen(logpath_);
  }

  __attribute__((format(printf, 2, 3)))
  void logpathf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlogpathf(fmt, ap);
    va_end(ap);
  }

  // Formats after the base path; a second append replaces the first.
  __attribute__((format(printf, 2, 3)))
  void logpath_appendf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vsnprintf(logpath_ + baselen_, LOGPATH_SIZE - baselen_, fmt, ap);
    va_end(ap);
  }

  // Sets the path as vlogpathf sets a formatted one; the base follows.
  void set_logpath(const char* path) { logpathf("%s", path); }

  const char* logpath() const { return logpath_; }
  const char* classname() const { return classname_; }
  size_t baselen() const { return baselen_; }

  bool log_enabled(log_level_t level) const {
    return ::nubix::log_enabled(level, logpath_) ||
           ::nubix::log_enabled(level, classname_);
  }

  int vlogf(log_level_t level, const char* fmt, va_list ap) const {
    return Log::instance()->vlogf(logpath_, level, classname_, this, fmt, ap);
  }

  __attribute__((format(printf, 3, 4)))
  int logf(log_level_t level, const char* fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    int ret = vlogf(level, fmt, ap);
    va_end(ap);
    return ret;
  }

  __attribute__((format(printf, 4, 5)))
  int logf(const char* logpath, log_level_t level, const char* fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    int ret = Log::instance()->vlogf(logpath, level, classname_, this, fmt, ap);
    va_end(ap);
    return ret;
  }

  int log_multiline(log_level_t level, const char* msg) const {
    return Log::instance()->log_multiline(logpath_, level, classname_, this, msg);
  }

  int log(log_level_t level, const std::string& msg, bool multiline) const {
    return Log::instance()->log(logpath_, level, classname_, this, msg, multiline);
  }

 protected:
  const char* classname_;
  char logpath_[LOGPATH_SIZE];
  size_t baselen_;
};

}  // namespace nubix

#endif  // NUBIX_DEBUG_LOGGER_H
