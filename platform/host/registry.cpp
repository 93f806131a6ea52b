/*
 * Keeps a registry tree in memory as a flat map from folded key path to key, and converts it to
 * and from .reg text. Lookups go through find(), which reduces a path to one lower-case spelling,
 * so differently written paths meet at the same entry. Values are held as raw little-endian bytes,
 * and the typed setters and getters convert at the edge. When loading, load_file_bytes() settles
 * the encoding and passes UTF-8 to load(), which joins and classifies lines and applies them to a
 * staged copy that replaces the tree only after the last line succeeds. save() walks the same map
 * and writes the syntax load() reads.
 */
#include "host/registry.h"

#include <cctype>
#include <cstdio>
#include <sstream>

#include "ntddk.h"

namespace host {

namespace {

// The casts to unsigned char matter: std::tolower is undefined for a negative char, which a UTF-8
// byte becomes where char is signed.
bool starts_with_folded(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// Picks the shortest encoding for the code point: U+20AC falls in the three-byte range and gives
// E2 82 AC. A lone surrogate also lands there and is written as three bytes, which utf8_to_utf16()
// turns back into the same unit.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Does not fail on malformed input: a lead byte whose sequence is cut short or broken is taken as
// one Latin-1 character, and decoding resumes at the next byte. So E9 followed by 'a' gives U+00E9
// and then 'a'.
std::u16string utf8_to_utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
    else { cp = c; n = 1; }  // a stray byte stands for itself (Latin-1)
    if (n > 1) {
      // The length is tested first so that a lead byte near the end of the string does not make
      // the loop read past it.
      bool ok = i + n <= s.size();
      for (size_t k = 1; ok && k < n; k++) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false; else cp = (cp << 6) | (cc & 0x3F);
      }
      // Falling back to n = 1 consumes only the lead byte, so the bytes after it are examined
      // again on their own.
      if (!ok) { cp = c; n = 1; }
    }
    if (cp >= 0x10000) {
      // Above the 16-bit range a surrogate pair is needed. For U+1F600 the remainder is 0xF600;
      // its upper ten bits are 0x3D and its lower ten 0x200, giving D83D DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 | (cp >> 10));
      out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

// Base 16 is the highest that works, as digits stop at 'f'. With base 10, "0x10" reads the 0,
// stops at the x and yields none; with base 16 it yields 16.
std::optional<uint32_t> parse_config_number(const std::u16string& text, int base) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The prefix comes after the sign, so "-0x1" is accepted. A bare "0x" is skipped whole, leaves
  // no digits and is refused below.
  if (base == 16 && i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < text.size(); i++, digits++) {
    char16_t c = text[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) break;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checking after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit accumulator cannot wrap however long the text is.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
  if (digits == 0 || i != text.size()) return std::nullopt;
  uint32_t v = static_cast<uint32_t>(value);
  // A minus sign gives the two's complement: "-1" becomes 0xFFFFFFFF. The limit applies to the
  // magnitude, before negation.
  return negative ? 0u - v : v;
}

std::string utf16_to_utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    }
    append_utf8(out, cp);
  }
  return out;
}

// Forward slashes count as separators, runs of separators shrink to one and trailing ones go.
// "hklm/Software//X/" becomes "\REGISTRY\Machine\Software\X"; below the root the caller's letter
// case is kept.
std::string Registry::canonical(const std::string& path) {
  std::string p = path;
  for (char& c : p) if (c == '/') c = '\\';
  static const std::pair<const char*, const char*> roots[] = {
      {"HKEY_LOCAL_MACHINE", "\\REGISTRY\\Machine"}, {"HKLM", "\\REGISTRY\\Machine"},
      {"HKEY_USERS", "\\REGISTRY\\User"}, {"\\REGISTRY\\MACHINE", "\\REGISTRY\\Machine"},
      {"\\REGISTRY\\USER", "\\REGISTRY\\User"}};
  for (auto& [from, to] : roots) {
    std::string f = from;
    // The root must end the path or be followed by a separator; otherwise a name such as "HKLMX"
    // would be rewritten as if it lay under HKLM.
    if (starts_with_folded(p, f) && (p.size() == f.size() || p[f.size()] == '\\')) {
      p = std::string(to) + p.substr(f.size());
      break;
    }
  }
  std::string out;
  for (char c : p) {
    if (c == '\\' && !out.empty() && out.back() == '\\') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '\\') out.pop_back();
  return out;
}

std::string Registry::fold(const std::string& s) {
  std::string f = canonical(s);
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return f;
}

// Skips canonical() because slashes and backslashes are ordinary characters in a value name, and
// treating them as separators would merge different names.
std::string Registry::fold_name(const std::string& name) {
  std::string f = name;
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return f;
}

Registry::Key* Registry::find(const std::string& path) {
  auto it = keys_.find(fold(path));
  return it == keys_.end() ? nullptr : &it->second;
}
const Registry::Key* Registry::find(const std::string& path) const {
  auto it = keys_.find(fold(path));
  return it == keys_.end() ? nullptr : &it->second;
}

// Relies on a rule the tree keeps: a key that exists has its parents too, since creation adds them
// and delete_key() removes whole subtrees. The walk can therefore stop at the first key found. An
// existing key keeps its values and the spelling it was created with.
void Registry::create_key(const std::string& path) {
  const std::string c = canonical(path);
  std::string f = c;
  for (char& ch : f) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The key and the parents that are missing, from the deepest up: a prefix of a canonical path
  // is canonical, so each is folded by taking the same prefix of the folded path.
  for (size_t pos = c.size(); pos > 0;) {
    std::string part_folded = f.substr(0, pos);
    if (keys_.count(part_folded)) break;
    keys_.emplace(std::move(part_folded), Key{c.substr(0, pos), {}, {}});
    size_t parent = c.rfind('\\', pos - 1);
    pos = parent == std::string::npos ? 0 : parent;
  }
}

bool Registry::key_exists(const std::string& path) const { return find(path) != nullptr; }

bool Registry::delete_key(const std::string& path) {
  std::string f = fold(path);
  bool any = false;
  for (auto it = keys_.begin(); it != keys_.end();) {
    // The added backslash limits the match to real subkeys: deleting "a" takes "a\b" but leaves
    // "ab". The whole map is scanned because a key and its subkeys need not be adjacent; "a b"
    // sorts between "a" and "a\b".
    if (it->first == f || it->first.rfind(f + "\\", 0) == 0) {
      it = keys_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

void Registry::set(const std::string& key, const std::string& name, RegValue value) {
  create_key(key);
  Key* k = find(key);
  // The index entry is added with the position the value is about to take, so index and values
  // stay in step. If the folded name is already present, emplace changes nothing, and the value is
  // replaced in place, keeping its position and first spelling.
  auto [at, added] = k->index.emplace(fold_name(name), k->values.size());
  if (!added) {
    k->values[at->second].second = std::move(value);
    return;
  }
  k->values.emplace_back(name, std::move(value));
}

// The bytes are stored lowest first, whatever the host's byte order: 0x12345678 becomes 78 56 34
// 12.
void Registry::set_dword(const std::string& key, const std::string& name, uint32_t v) {
  RegValue r{REG_DWORD, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)}};
  set(key, name, std::move(r));
}

void Registry::set_string(const std::string& key, const std::string& name, const std::string& utf8) {
  RegValue r{REG_SZ, {}};
  for (char16_t u : utf8_to_utf16(utf8)) {
    r.data.push_back(static_cast<uint8_t>(u));
    r.data.push_back(static_cast<uint8_t>(u >> 8));
  }
  // The terminator is part of the stored data, so "A" takes four bytes: 41 00 00 00. plain_text()
  // requires it before save() will use the quoted form.
  r.data.push_back(0);
  r.data.push_back(0);
  set(key, name, std::move(r));
}

void Registry::set_binary(const std::string& key, const std::string& name, std::vector<uint8_t> bytes) {
  set(key, name, RegValue{REG_BINARY, std::move(bytes)});
}

bool Registry::delete_value(const std::string& key, const std::string& name) {
  Key* k = find(key);
  if (!k) return false;
  auto at = k->index.find(fold_name(name));
  if (at == k->index.end()) return false;
  k->values.erase(k->values.begin() + static_cast<std::ptrdiff_t>(at->second));
  // Erasing from the vector moves each later value down by one, so the stored positions are stale
  // and the index is rebuilt from scratch.
  k->index.clear();
  for (size_t i = 0; i < k->values.size(); i++) k->index.emplace(fold_name(k->values[i].first), i);
  return true;
}

// The pointer refers to storage inside the key's vector. Adding or deleting a value in that key,
// deleting the key, or a successful load() can invalidate it, so use or copy the value before
// changing the tree.
const RegValue* Registry::get(const std::string& key, const std::string& name) const {
  const Key* k = find(key);
  if (!k) return nullptr;
  auto at = k->index.find(fold_name(name));
  return at == k->index.end() ? nullptr : &k->values[at->second].second;
}

std::optional<uint32_t> Registry::get_dword(const std::string& key, const std::string& name) const {
  const RegValue* v = get(key, name);
  if (!v || v->type != REG_DWORD || v->data.size() < 4) return std::nullopt;
  // The top byte is widened to unsigned before the shift, because shifting a byte of 0x80 or more
  // by 24 would overflow a signed int.
  return static_cast<uint32_t>(v->data[0] | v->data[1] << 8 | v->data[2] << 16 |
                               static_cast<uint32_t>(v->data[3]) << 24);
}

std::optional<std::string> Registry::get_string(const std::string& key, const std::string& name) const {
  const RegValue* v = get(key, name);
  if (!v || v->type != REG_SZ) return std::nullopt;
  std::u16string u;
  // Reads whole units up to the first NUL, so data without a terminator still gives its text, an
  // odd last byte is ignored, and empty data gives an empty string rather than none.
  for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(v->data[i] | v->data[i + 1] << 8);
    if (c == 0) break;
    u += c;
  }
  return utf16_to_utf8(u);
}

std::vector<std::string> Registry::value_names(const std::string& key) const {
  std::vector<std::string> out;
  if (const Key* k = find(key)) for (auto& nv : k->values) out.push_back(nv.first);
  return out;
}

// Keys come in the order of their folded paths, which puts a parent before its subkeys, but are
// spelled as first created.
std::vector<std::string> Registry::keys() const {
  std::vector<std::string> out;
  for (auto& [f, k] : keys_) out.push_back(k.path);
  return out;
}

namespace {

// Parses a quoted REGEDIT4 string starting at s[i] == '"'; escapes are \\ and \".
bool parse_quoted(const std::string& s, size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  i++;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') return true;
    if (c == '\\') {
      if (i >= s.size()) return false;
      out += s[i++];
    } else {
      out += c;
    }
  }
  return false;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A REG_SZ that the quoted form reproduces exactly: whole units, one NUL at the end only.
bool plain_text(const std::vector<uint8_t>& d) {
  if (d.size() < 2 || d.size() % 2 != 0) return false;
  for (size_t i = 0; i + 2 < d.size(); i += 2)
    if (d[i] == 0 && d[i + 1] == 0) return false;
  return d[d.size() - 2] == 0 && d[d.size() - 1] == 0;
}

// Carriage return is included because std::getline leaves it at the end of each line of a CRLF
// file.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

namespace {

// A hex: or hex(type): value's type and bytes; "" or what is wrong.
std::string ParseHexValue(const std::string& rest, RegValue* out) {
  uint32_t type = REG_BINARY;
  size_t colon = rest.find(':');
  if (rest[3] == '(') {
    size_t close = rest.find(')');
    std::string t = close == std::string::npos ? "" : rest.substr(4, close - 4);
    // The closing parenthesis must sit directly before the first colon. At most eight hex digits
    // are let through, so std::stoul neither throws nor exceeds 32 bits.
    if (t.empty() || t.size() > 8 || close + 1 != colon ||
        t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return "hex(type) needs a hex type number";
    type = static_cast<uint32_t>(std::stoul(t, nullptr, 16));
  }
  std::vector<uint8_t> bytes;
  std::string list = rest.substr(colon + 1);
  std::stringstream ls(list);
  std::string item;
  while (std::getline(ls, item, ',')) {
    item = trim(item);
    if (item.empty() && ls.eof() && !bytes.empty()) break;
    if (item.size() != 2 || item.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return "hex value needs comma-separated byte pairs";
    bytes.push_back(static_cast<uint8_t>(std::stoul(item, nullptr, 16)));
  }
  *out = RegValue{type, std::move(bytes)};
  return "";
}

// A value line under `key` ("name"=... or @=...: text, dword:, hex:, or - to delete) applied to
// `staged`; "" or what is wrong.
std::string ApplyValueLine(Registry& staged, const std::string& key, const std::string& line) {
  size_t i = 0;
  std::string name;
  if (line[0] == '@') {
    i = 1;
  } else if (!parse_quoted(line, i, name)) {
    return "value name is not a quoted string";
  }
  if (name.size() > REG_MAX_VALUE_NAME)
    return "a value name longer than the registry allows (" + std::to_string(REG_MAX_VALUE_NAME) + " characters)";
  if (i >= line.size() || line[i] != '=') return "expected '=' after value name";
  std::string rest = trim(line.substr(i + 1));
  // Only an unquoted dash deletes; a quoted one is text. Deleting a value that is not there is not
  // an error.
  if (rest == "-") {
    staged.delete_value(key, name);
  } else if (!rest.empty() && rest[0] == '"') {
    size_t j = 0;
    std::string value;
    if (!parse_quoted(rest, j, value)) return "unterminated string value";
    if (j != rest.size()) return "text after string value";
    staged.set_string(key, name, value);
  } else if (rest.rfind("dword:", 0) == 0) {
    std::string digits = rest.substr(6);
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return "dword value needs 1 to 8 hex digits";
    staged.set_dword(key, name, static_cast<uint32_t>(std::stoul(digits, nullptr, 16)));
  } else if (rest.rfind("hex:", 0) == 0 || rest.rfind("hex(", 0) == 0) {
    RegValue value;
    std::string error = ParseHexValue(rest, &value);
    if (!error.empty()) return error;
    staged.set(key, name, std::move(value));
  } else {
    return "unsupported value type (use \"text\", dword: or hex:)";
  }
  return "";
}

}  // namespace

std::optional<RegParseError> Registry::load(const std::string& text) {
  // All changes go to this copy, so each early return leaves the tree as it was. Starting from the
  // current contents is what makes loading a merge.
  Registry staged = *this;
  std::istringstream in(text);
  std::string raw;
  int line_no = 0;
  std::string current;
  bool have_header = false;
  while (std::getline(in, raw)) {
    line_no++;
    // Remembered before continuation lines are joined, so an error in a long value is reported at
    // the line where the value starts.
    int first_line = line_no;
    std::string line = trim(raw);
    if (line_no == 1 && line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF)
      line = trim(line.substr(3));  // UTF-8 byte order mark
    // Continuation lines of long hex values end in a backslash.
    while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
      line.pop_back();
      std::string next;
      if (!std::getline(in, next)) return RegParseError{first_line, "continuation at end of file"};
      line_no++;
      // The joined line may itself end in a backslash, which sends the loop round again. A line
      // ending "=hex:01,\" followed by "  02" becomes "=hex:01,02".
      line += trim(next);
    }
    if (line.empty() || line[0] == ';') continue;
    // Blank lines and comments may come before the header, but nothing else.
    if (!have_header) {
      if (line != "REGEDIT4" && line != "Windows Registry Editor Version 5.00")
        return RegParseError{first_line, "expected REGEDIT4 header"};
      have_header = true;
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']') return RegParseError{first_line, "key line without closing ']'"};
      std::string key = line.substr(1, line.size() - 2);
      if (!key.empty() && key[0] == '-') {
        staged.delete_key(key.substr(1));
        // With no current key, value lines after a deletion are refused until another key line
        // appears, so they cannot recreate the deleted key.
        current.clear();
        continue;
      }
      if (key.empty()) return RegParseError{first_line, "empty key name"};
      size_t depth = 1, level = 0;
      for (char c : key) {
        level = c == '\\' ? 0 : level + 1;
        depth += c == '\\' ? 1 : 0;
        if (level > REG_MAX_KEY_NAME)
          return RegParseError{first_line, "a key name longer than the registry allows (" + std::to_string(REG_MAX_KEY_NAME) + " characters)"};
      }
      if (depth > REG_MAX_DEPTH)
        return RegParseError{first_line, "keys nested " + std::to_string(depth) + " deep, deeper than the registry allows (" +
                                             std::to_string(REG_MAX_DEPTH) + " levels)"};
      current = key;
      staged.create_key(current);
      continue;
    }
    if (current.empty()) return RegParseError{first_line, "value outside of any key"};
    std::string error = ApplyValueLine(staged, current, line);
    if (!error.empty()) return RegParseError{first_line, error};
  }
  if (!have_header) return RegParseError{line_no == 0 ? 1 : line_no, "expected REGEDIT4 header"};
  *this = std::move(staged);
  return std::nullopt;
}

std::optional<RegParseError> Registry::load_file_bytes(const std::string& bytes) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    if (bytes.size() % 2 != 0) return RegParseError{0, "UTF-16LE text of an odd number of bytes"};
    std::u16string u;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) u += static_cast<char16_t>(byte(i) | byte(i + 1) << 8);
    // A surrogate without its pair is no character: refused rather than changed.
    for (size_t i = 0; i < u.size(); i++) {
      bool high = u[i] >= 0xD800 && u[i] <= 0xDBFF, low = u[i] >= 0xDC00 && u[i] <= 0xDFFF;
      if (high && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
        i++;
      } else if (high || low) {
        char what[120];
        // The offset counts bytes in the file: two for the byte-order mark and two for each unit
        // before this one.
        std::snprintf(what, sizeof what, "a lone UTF-16 surrogate 0x%04X at offset %zu: not text", u[i], 2 + 2 * i);
        return RegParseError{0, what};
      }
    }
    return load(utf16_to_utf8(u));
  }
  if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF)
    return RegParseError{0, "UTF-16BE text, which is not read: save the file as UTF-16LE or UTF-8"};
  for (size_t i = 0; i < bytes.size();) {
    unsigned char c = byte(i);
    // The high bits of the lead byte give the sequence length: E2 shifted right by 4 is 14, so
    // three bytes. A continuation byte in lead position matches none and gives 0. This strict
    // check has to come first, since utf8_to_utf16() would quietly read bad bytes as Latin-1.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n != 0 && i + n <= bytes.size() && c != 0;
    for (size_t k = 1; ok && k < n; k++) ok = (byte(i + k) >> 6) == 2;
    // UTF-8 of a surrogate (U+D800 to U+DFFF) is no character.
    if (ok && c == 0xED && byte(i + 1) >= 0xA0) ok = false;
    if (!ok) {
      char what[160];
      std::snprintf(what, sizeof what, "neither UTF-8 nor UTF-16LE text (byte 0x%02X at offset %zu)%s", c, i,
                    c == 0 ? ": UTF-16 without a byte-order mark?" : "");
      return RegParseError{0, what};
    }
    i += n;
  }
  // A UTF-8 byte-order mark is still in place here; load() strips it from the first line.
  return load(bytes);
}

std::string Registry::save() const {
  std::string out = "REGEDIT4\n";
  for (auto& [f, k] : keys_) {
    std::string path = k.path;
    // 17 is the length of "\REGISTRY\Machine" and 14 that of "\REGISTRY\User", so the rest of the
    // path keeps its leading backslash.
    if (path.rfind("\\REGISTRY\\Machine", 0) == 0) path = "HKEY_LOCAL_MACHINE" + path.substr(17);
    else if (path.rfind("\\REGISTRY\\User", 0) == 0) path = "HKEY_USERS" + path.substr(14);
    out += "\n[" + path + "]\n";
    for (auto& [name, v] : k.values) {
      out += name.empty() ? "@" : quote(name);
      out += "=";
      // Only four-byte data fits the dword form. A REG_DWORD of another length goes out as hex(4)
      // with its bytes, so loading restores it unchanged.
      if (v.type == REG_DWORD && v.data.size() == 4) {
        char buf[16];
        uint32_t d = static_cast<uint32_t>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                                           static_cast<uint32_t>(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += buf;
      } else if (v.type == REG_SZ && plain_text(v.data)) {
        // The dereference holds because the key is in the map being walked and its type has just
        // been checked as REG_SZ.
        out += quote(*get_string(k.path, name));
      } else {
        // Plain "hex:" is read back as REG_BINARY, so other types must carry their number. A
        // REG_SZ that plain_text() rejects comes here and is written as hex(1).
        if (v.type == REG_BINARY) {
          out += "hex:";
        } else {
          char buf[24];
          std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
          out += buf;
        }
        for (size_t i = 0; i < v.data.size(); i++) {
          char buf[4];
          std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
          if (i) out += ",";
          out += buf;
        }
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace host
