#include "sql/db/ConnectionString.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Codepage.h"
#include "sql/db/ComError.h"

namespace kestal::db {
namespace {

// text without leading and trailing white space.
std::string Trim(const std::string& text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// Raises the failure; why quotes the host's text, in its code page, and
// descriptions travel in UTF-8 until the access layer converts them back.
[[noreturn]] void Malformed(const std::string& why) {
  throw _com_error(kConnectionError, CString("invalid connection string: " + ToUtf8(why)));
}

// True for a key whose value is a password.
bool IsPasswordKey(const std::string& key) {
  return strcasecmp(key.c_str(), "Password") == 0 || strcasecmp(key.c_str(), "PWD") == 0;
}

// Raises a failure of the password file at path; why is the reason.
[[noreturn]] void BadPasswordFile(const std::string& path, const std::string& why) {
  throw _com_error(kConnectionError, CString(ToUtf8("the password file '" + path + "' " + why)));
}

// The password held by the file at path: its text without one trailing line
// break. The file is refused when every user may read it.
std::string ReadPasswordFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) BadPasswordFile(path, std::string("cannot be opened: ") + strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    BadPasswordFile(path, std::string("cannot be read: ") + strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    BadPasswordFile(path, "is not a regular file");
  }
  if ((st.st_mode & S_IROTH) != 0) {
    close(fd);
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    BadPasswordFile(path, std::string("can be read by every user (mode ") + mode +
                              "); allow only its owner (and group) to read it, e.g. chmod 600");
  }
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      BadPasswordFile(path, std::string("cannot be read: ") + strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 4096) {
      close(fd);
      BadPasswordFile(path, "is longer than 4096 bytes: is it the right file?");
    }
  }
  close(fd);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) BadPasswordFile(path, "is empty");
  return text;
}

}  // namespace

ConnectionString ConnectionString::Parse(const std::string& text) {
  ConnectionString out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t eq = text.find_first_of("=;", i);
    if (eq == std::string::npos || text[eq] == ';') {
      std::string part = Trim(text.substr(i, eq == std::string::npos ? n - i : eq - i));
      // After a password the part is most likely the rest of that password
      // (an unquoted ';' in it): never shown.
      if (!part.empty() && !out.pairs_.empty() && IsPasswordKey(out.pairs_.back().first)) {
        Malformed("the value of '" + out.pairs_.back().first +
                  "' holds ';'; put the value in double quotes");
      }
      if (!part.empty()) Malformed("'" + part + "' has no '='");
      i = eq == std::string::npos ? n : eq + 1;
      continue;
    }
    std::string key = Trim(text.substr(i, eq - i));
    if (key.empty()) Malformed("empty key");
    i = eq + 1;
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < n && (text[i] == '\'' || text[i] == '"')) {
      const char quote = text[i++];
      bool closed = false;
      while (i < n) {
        if (text[i] == quote) {
          if (i + 1 < n && text[i + 1] == quote) {
            value += quote;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += text[i++];
      }
      if (!closed) Malformed("unterminated quoted value of '" + key + "'");
      while (i < n && text[i] != ';') {
        if (!std::isspace(static_cast<unsigned char>(text[i]))) {
          Malformed("text after the quoted value of '" + key + "'");
        }
        ++i;
      }
    } else {
      size_t end = text.find(';', i);
      if (end == std::string::npos) end = n;
      value = Trim(text.substr(i, end - i));
      i = end;
    }
    if (i < n && text[i] == ';') ++i;
    out.pairs_.emplace_back(key, value);
  }
  return out;
}

std::string ConnectionString::Get(const std::string& key, const std::string& fallback) const {
  for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) {
    if (strcasecmp(it->first.c_str(), key.c_str()) == 0) return it->second;
  }
  return fallback;
}

bool ConnectionString::Has(const std::string& key) const {
  for (const auto& p : pairs_) {
    if (strcasecmp(p.first.c_str(), key.c_str()) == 0) return true;
  }
  return false;
}

void ConnectionString::Set(const std::string& key, const std::string& value) {
  for (auto& p : pairs_) {
    if (strcasecmp(p.first.c_str(), key.c_str()) == 0) p.second = value;
  }
  if (!Has(key)) pairs_.emplace_back(key, value);
}

void ConnectionString::Remove(const std::string& key) {
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    it = strcasecmp(it->first.c_str(), key.c_str()) == 0 ? pairs_.erase(it) : it + 1;
  }
}

bool ConnectionString::GetFlag(const std::string& key) const {
  const std::string v = Get(key);
  return strcasecmp(v.c_str(), "yes") == 0 || strcasecmp(v.c_str(), "true") == 0 || v == "1" ||
         strcasecmp(v.c_str(), "on") == 0;
}

std::string MaskPasswords(const std::string& text) {
  std::string out = text;
  // URI user information: scheme://user:password@host
  const size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    const size_t at = out.find('@', scheme + 3);
    const size_t colon = out.find(':', scheme + 3);
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
      out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // key=value pairs (ADO, libpq keywords, URI parameters): a value of a
  // password key, quoted or not, up to its closing quote or the next ';' or
  // '&' (for libpq's blank-separated form that hides the keys after it too).
  for (const char* key : {"password", "pwd"}) {
    const size_t len = strlen(key);
    for (size_t at = 0; at + len <= out.size(); ++at) {
      if (strncasecmp(out.c_str() + at, key, len) != 0) continue;
      const bool starts = at == 0 || out[at - 1] == ';' || out[at - 1] == '?' ||
                          out[at - 1] == '&' ||
                          std::isspace(static_cast<unsigned char>(out[at - 1]));
      size_t v = at + len;
      while (v < out.size() && (out[v] == ' ' || out[v] == '\t')) ++v;
      if (!starts || v >= out.size() || out[v] != '=') continue;
      ++v;
      while (v < out.size() && (out[v] == ' ' || out[v] == '\t')) ++v;
      size_t end = v;
      if (v < out.size() && (out[v] == '\'' || out[v] == '"')) {
        const char quote = out[v];
        end = v + 1;
        while (end < out.size()) {
          if (out[end] == quote && (end + 1 >= out.size() || out[end + 1] != quote)) break;
          end += out[end] == quote ? 2 : 1;
        }
        end = std::min(end + 1, out.size());
      } else {
        while (end < out.size() && out[end] != ';' && out[end] != '&') ++end;
      }
      out.replace(v, end - v, "***");
      at = v + 2;
    }
  }
  return out;
}

void ResolvePassword(ConnectionString* connection) {
  const std::string file = connection->Get("Password File");
  connection->Remove("Password File");
  if (strcasecmp(connection->Get("Provider").c_str(), "SQLite") == 0) return;
  if (connection->Has("Password") || connection->Has("PWD")) return;
  if (!file.empty()) {
    connection->Set("Password", ReadPasswordFile(file));
    return;
  }
  const char* env = std::getenv("KESTAL_PASSWORD");
  if (env != nullptr && *env != '\0') connection->Set("Password", env);
}

}  // namespace kestal::db
