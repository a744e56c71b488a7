/*
 * Reads the device.toml of a device folder into a DeviceRecord and checks it on the way. The
 * helpers throw Unreadable at the first thing wrong, and read_device_record, the entry point,
 * turns that into its one-line `error`. Most keys may be absent and then read as empty, but a
 * string or list key of the wrong type is refused, and so is a record without a well-formed glibc.
 */
#include "record.h"

#include <toml++/toml.h>

#include <fstream>
#include <regex>

namespace check {

namespace {

// What is wrong with the record, in one line.
struct Unreadable {
    std::string why;
};

// An absent key and an empty string both give "", so callers cannot tell them apart. `file` serves
// only to name the record in the message.
std::string string_of(const toml::table &table, const std::string &key, const std::string &file)
{
    const toml::node *node = table.get(key);
    if (!node)
        return "";
    if (!node->is_string())
        throw Unreadable{file + ": " + key + " is not a string"};
    return **node->as_string();
}

// An absent key gives an empty list. A lone string is not taken as a list of one: libdirs = "/lib"
// is refused.
std::vector<std::string> strings_of(const toml::table &table, const std::string &key, const std::string &file)
{
    std::vector<std::string> values;
    const toml::node *node = table.get(key);
    if (!node)
        return values;
    const toml::array *array = node->as_array();
    if (!array)
        throw Unreadable{file + ": " + key + " is not a list"};
    // A TOML array may mix types, so each item is checked, not just the first.
    for (const toml::node &item : *array) {
        if (!item.is_string())
            throw Unreadable{file + ": " + key + " holds something that is not a string"};
        values.push_back(**item.as_string());
    }
    return values;
}

DeviceRecord read(const std::string &dir)
{
    const std::string file = dir + "/device.toml";
    // Tried before parsing, so that a wrong folder gets a message about the folder rather than a
    // parser's error.
    if (!std::ifstream(file))
        throw Unreadable{dir + " is not a device folder: it has no device.toml (rustload device add NAME FROM makes one)"};
    toml::table table;
    try {
        table = toml::parse_file(file);
    } catch (const toml::parse_error &error) {
        // A key given twice is a parse error too.
        throw Unreadable{file + " cannot be read: " + std::string(error.description()) + " (line " +
                         std::to_string(error.source().begin.line) + "); read the device again with rustload device add"};
    }
    DeviceRecord record;
    record.name = string_of(table, "name", file);
    record.source = string_of(table, "source", file);
    record.glibc = string_of(table, "glibc", file);
    record.glibcxx = string_of(table, "glibcxx", file);
    record.layout = string_of(table, "layout", file);
    record.libdirs = strings_of(table, "libdirs", file);
    record.loader = string_of(table, "loader", file);
    record.shell = string_of(table, "shell", file);
    record.hosts = strings_of(table, "hosts", file);
    record.flavour = string_of(table, "flavour", file);
    // Unlike the string keys, this one has a default that says something: a record without the key
    // counts as true.
    record.armv5te_libc = table["armv5te_libc"].value_or(true);
    record.launcher_path = string_of(table, "launcher_path", file);
    record.libc = string_of(table, "libc", file);
    record.libc_sha256 = string_of(table, "libc_sha256", file);
    record.loader_sha256 = string_of(table, "loader_sha256", file);
    record.os_release = string_of(table, "os_release", file);
    record.os_release_sha256 = string_of(table, "os_release_sha256", file);
    record.ssh_url = string_of(table, "ssh_url", file);
    record.ssh_key = string_of(table, "ssh_key", file);
    record.ssh_config = string_of(table, "ssh_config", file);
    record.ssh_known_hosts = string_of(table, "ssh_known_hosts", file);
    record.kernel = string_of(table, "kernel", file);
    record.cpu = string_of(table, "cpu", file);
    record.cpuinfo_flags = string_of(table, "cpuinfo_flags", file);
    // Built only once name and source are read, so that the advice can be a command to copy. With
    // the name "panel" and no source it ends in "rustload device add panel FROM".
    const std::string again = "read the device again with rustload device add " +
                              (record.name.empty() ? std::string("NAME") : record.name) + " " +
                              (record.source.empty() ? std::string("FROM") : record.source);
    if (record.glibc.empty())
        throw Unreadable{file + " gives no glibc: " + again};
    // A glibc is 2.N, as device add writes the newest GLIBC_2.N its libc.so.6 defines.
    static const std::regex glibc_version("2\\.(0|[1-9][0-9]?)");
    // regex_match must match the whole text: "2.4" and "2.31" pass, while "2.04", "2.100",
    // "2.31.1" and "GLIBC_2.31" do not.
    if (!std::regex_match(record.glibc, glibc_version))
        throw Unreadable{file + ": glibc = \"" + record.glibc + "\" is not a glibc version (2.N): " + again};
    return record;
}

}  // namespace

// On failure the record returned is an empty one, never a half-filled one. On success `error` is
// left untouched, so a caller that tests it must pass it in empty.
DeviceRecord read_device_record(const std::string &dir, std::string &error)
{
    try {
        return read(dir);
    } catch (const Unreadable &unreadable) {
        error = unreadable.why;
        return {};
    }
}

}  // namespace check
