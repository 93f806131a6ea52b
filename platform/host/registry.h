// The host's registry: an in-memory tree of keys holding REG_DWORD, REG_SZ and REG_BINARY values,
// loadable from and savable to REGEDIT4 text.
//
// Key paths are absolute, in the kernel's form ("\REGISTRY\Machine\System\..."); the .reg form
// "HKEY_LOCAL_MACHINE\..." is accepted wherever a path is taken. Names compare without regard to
// ASCII case, as the registry's do. REG_SZ data are stored as the kernel stores them: UTF-16LE
// code units with a terminating NUL unit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace host {

struct RegValue {
  uint32_t type = 0;  // REG_SZ 1, REG_BINARY 3, REG_DWORD 4
  std::vector<uint8_t> data;
};

// The registry's own limits on what a file may describe: a key name (one level) of 255
// characters, 512 levels of keys, a value name of 16,383 characters.
constexpr size_t REG_MAX_KEY_NAME = 255;
constexpr size_t REG_MAX_DEPTH = 512;
constexpr size_t REG_MAX_VALUE_NAME = 16383;

struct RegParseError {
  int line;
  std::string reason;
};

std::u16string utf8_to_utf16(const std::string& s);
std::string utf16_to_utf8(const std::u16string& s);
// A configuration value's text as NDIS reads it as a number: optional blanks and sign, digits of
// the base (hexadecimal may begin with 0x), nothing else; none when it is not a 32-bit number.
std::optional<uint32_t> parse_config_number(const std::u16string& text, int base);

class Registry {
 public:
  // "HKEY_LOCAL_MACHINE\A\B", "\REGISTRY\Machine\A\B\" and the like all give "\REGISTRY\Machine\A\B".
  static std::string canonical(const std::string& path);

  void create_key(const std::string& path);  // and its parents
  bool key_exists(const std::string& path) const;
  bool delete_key(const std::string& path);  // and its subkeys

  // Setting a value creates its key.
  void set(const std::string& key, const std::string& name, RegValue value);
  void set_dword(const std::string& key, const std::string& name, uint32_t v);
  void set_string(const std::string& key, const std::string& name, const std::string& utf8);
  void set_binary(const std::string& key, const std::string& name, std::vector<uint8_t> bytes);
  bool delete_value(const std::string& key, const std::string& name);

  const RegValue* get(const std::string& key, const std::string& name) const;
  std::optional<uint32_t> get_dword(const std::string& key, const std::string& name) const;
  std::optional<std::string> get_string(const std::string& key, const std::string& name) const;

  // Value names of a key, in the order they were first set.
  std::vector<std::string> value_names(const std::string& key) const;
  std::vector<std::string> keys() const;

  // REGEDIT4 text. load() merges into the tree; on a malformed line it changes nothing and tells
  // the line and the reason.
  std::optional<RegParseError> load(const std::string& text);
  // The bytes of a .reg file as regedit writes it: UTF-16LE with a byte-order mark ("Windows
  // Registry Editor Version 5.00"), or UTF-8 with or without one (REGEDIT4). Anything else is
  // refused, naming what the bytes are (line 0).
  std::optional<RegParseError> load_file_bytes(const std::string& bytes);
  std::string save() const;

 private:
  struct Key {
    std::string path;  // as first created
    std::vector<std::pair<std::string, RegValue>> values;
    std::unordered_map<std::string, size_t> index;  // a value's folded name -> its place in values
  };
  static std::string fold(const std::string& s);
  static std::string fold_name(const std::string& name);  // value names: letter case only
  Key* find(const std::string& path);
  const Key* find(const std::string& path) const;
  std::map<std::string, Key> keys_;  // by folded canonical path
};

}  // namespace host
