// Writing and reading the registry's text file. Reading trusts nothing: every line is checked
// against its checksum and parsed strictly; a line that fails is skipped, the rest loads.
#include "Platform/Nt/RegistryFile.h"

#include "Platform/Nt/WideString.h"

#include <array>
#include <cstdint>
#include <map>

namespace Platform::Registry {

namespace {

// The writer puts this line first, and it is the only version the reader accepts. Any other first
// line starting with kHeaderPrefix stops loading.
const char kHeader[] = "SIMREG 1";
const char kHeaderPrefix[] = "SIMREG ";
const char kHexDigits[] = "0123456789ABCDEF";
// The longest path a key of the deepest tree can have.
constexpr size_t kMaxPathChars = sizeof("\\REGISTRY") + kMaxDepth * (kMaxKeyNameChars + 1);

// Builds the byte table for the line checksum once, at compile time, using the reflected bitwise
// form of the CRC.
constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Checksum carried by every line, taken over the line's bytes without the " ~" suffix.
uint32_t Crc32(std::string_view text)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (char ch : text) {
        crc = kCrcTable[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// Reading accepts both letter cases, while the writer emits only upper case.
int HexValue(char ch)
{
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    return -1;
}

// Writes the low digits*4 bits of value, most significant digit first; for example, 0xE9 with 4
// digits gives "00E9".
void AppendHex(std::string& out, uint64_t value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += kHexDigits[(value >> shift) & 0xF];
    }
}

// Printable ASCII is written as itself. A quote, a percent sign and every other UTF-16 unit become
// % and four hex digits, so each string stays on one line and its closing quote cannot be
// mistaken. For example, a tab becomes %0009.
void AppendQuoted(std::string& out, std::u16string_view text)
{
    out += '"';
    for (char16_t ch : text) {
        if (ch >= 0x20 && ch <= 0x7E && ch != u'"' && ch != u'%') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            AppendHex(out, ch, 4);
        }
    }
    out += '"';
}

// Each line ends with " ~" and eight hex digits of the checksum of the text before them, the form
// CheckLine expects.
void EmitLine(std::string& out, const std::string& line)
{
    out += line;
    out += " ~";
    AppendHex(out, Crc32(line), 8);
    out += '\n';
}

// Walks the tree depth first, keeping the current absolute path in path and numbering the keys in
// the order they are written. Value lines name their key by that number, not by its path.
struct Writer
{
    std::string out;
    std::u16string path = u"\\REGISTRY";
    uint64_t nextId = 1;

    void WriteKey(const Key& key)
    {
        // Skipping a volatile key skips its whole subtree, so none of it is written.
        if (key.isVolatile) {
            return; // subkeys of a volatile key are volatile too
        }
        size_t parentLength = path.size();
        path += u'\\';
        path += key.name;
        uint64_t id = nextId++;
        std::string line = "key " + std::to_string(id) + " ";
        AppendQuoted(line, path);
        if (!key.className.empty()) {
            line += " class ";
            AppendQuoted(line, key.className);
        }
        EmitLine(out, line);
        for (const Value& value : key.values) {
            line = "value " + std::to_string(id) + " ";
            AppendQuoted(line, value.name);
            line += " " + std::to_string(value.type) + " =";
            for (UCHAR byte : value.data) {
                AppendHex(line, byte, 2);
            }
            EmitLine(out, line);
        }
        for (const auto& entry : key.subkeys) {
            WriteKey(*entry.second);
        }
        // Restores the parent's path before the next sibling is written.
        path.resize(parentLength);
    }
};

// ---- Reading ----------------------------------------------------------------------------

bool Consume(std::string_view& in, std::string_view word)
{
    if (in.substr(0, word.size()) != word) {
        return false;
    }
    in.remove_prefix(word.size());
    return true;
}

// Reads decimal digits up to max. The check before each step refuses a value that would pass max.
// With max 4294967295 and v at 429496729, a digit 6 gives (4294967295 - 6) / 10 = 429496728, which
// is below v, so "4294967296" is refused. With no digit at all the read fails. in is advanced only
// on success.
bool ReadNumber(std::string_view& in, uint64_t max, uint64_t* value)
{
    size_t i = 0;
    uint64_t v = 0;
    while (i < in.size() && in[i] >= '0' && in[i] <= '9') {
        uint64_t digit = static_cast<uint64_t>(in[i] - '0');
        if (v > (max - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
        ++i;
    }
    if (i == 0) {
        return false;
    }
    in.remove_prefix(i);
    *value = v;
    return true;
}

// Reads a string in the form AppendQuoted writes and leaves in just past the closing quote. It
// fails on a missing quote, a raw control or non-ASCII byte, a bad escape or more than maxChars
// units.
bool ReadQuoted(std::string_view& in, size_t maxChars, std::u16string* text)
{
    text->clear();
    if (in.empty() || in[0] != '"') {
        return false;
    }
    size_t i = 1;
    while (i < in.size()) {
        char ch = in[i];
        if (ch == '"') {
            in.remove_prefix(i + 1);
            return true;
        }
        if (text->size() >= maxChars) {
            return false;
        }
        if (ch == '%') {
            // A % needs four digits after it plus at least one more character, because the closing
            // quote must still follow.
            if (i + 4 >= in.size()) {
                return false;
            }
            unsigned unit = 0;
            for (size_t k = 1; k <= 4; ++k) {
                int digit = HexValue(in[i + k]);
                if (digit < 0) {
                    return false;
                }
                unit = unit * 16 + static_cast<unsigned>(digit);
            }
            *text += static_cast<char16_t>(unit);
            i += 5;
        } else if (ch >= 0x20 && ch <= 0x7E) {
            *text += static_cast<char16_t>(ch);
            ++i;
        } else {
            return false;
        }
    }
    return false;
}

bool ReadHexData(std::string_view in, std::vector<UCHAR>* data)
{
    // Two hex digits make one byte. An odd count, or more than kMaxValueDataBytes bytes, fails
    // before anything is resized.
    if (in.size() % 2 != 0 || in.size() / 2 > kMaxValueDataBytes) {
        return false;
    }
    data->resize(in.size() / 2);
    for (size_t i = 0; i < data->size(); ++i) {
        int high = HexValue(in[2 * i]);
        int low = HexValue(in[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        (*data)[i] = static_cast<UCHAR>(high * 16 + low);
    }
    return true;
}

// Separates a line from its checksum; false when the checksum is missing or wrong.
bool CheckLine(std::string_view line, std::string_view* content)
{
    // Ten characters are " ~" plus eight digits; a shorter line cannot carry a checksum.
    if (line.size() < 10 || line.substr(line.size() - 10, 2) != " ~") {
        return false;
    }
    uint32_t stored = 0;
    for (char ch : line.substr(line.size() - 8)) {
        int digit = HexValue(ch);
        if (digit < 0) {
            return false;
        }
        stored = stored * 16 + static_cast<uint32_t>(digit);
    }
    *content = line.substr(0, line.size() - 10);
    return Crc32(*content) == stored;
}

// Turns checked lines into keys and values in store. It remembers which key each id in the file
// named, so that later value lines can find it.
class Reader
{
public:
    explicit Reader(Store& store) : store_(store) {}

    bool KeyLine(std::string_view in)
    {
        uint64_t id;
        std::u16string path;
        std::u16string className;
        bool hasClass = false;
        // The path is capped at kMaxPathChars, so a damaged line cannot make the reader build an
        // unbounded string.
        if (!ReadNumber(in, UINT64_MAX, &id) || !Consume(in, " ") || !ReadQuoted(in, kMaxPathChars, &path)) {
            return false;
        }
        if (Consume(in, " class ")) {
            if (!ReadQuoted(in, kMaxPathChars, &className)) {
                return false;
            }
            hasClass = true;
        }
        std::vector<std::u16string_view> names;
        // Nothing may follow the path and class, and the path must split into at least one name.
        if (!in.empty() || !NT_SUCCESS(SplitAbsolutePath(path, &names)) || names.empty()) {
            return false;
        }
        Key* key = store_.CreatePath(names);
        if (!key) {
            return false;
        }
        if (hasClass) {
            key->className = className;
        }
        // A repeated id points at the key of the latest line, and values that come after go to
        // that key.
        keys_[id] = key;
        return true;
    }

    bool ValueLine(std::string_view in)
    {
        uint64_t id;
        uint64_t type;
        std::u16string name;
        std::vector<UCHAR> data;
        if (!ReadNumber(in, UINT64_MAX, &id) || !Consume(in, " ") ||
            !ReadQuoted(in, kMaxValueNameChars, &name) || !Consume(in, " ") ||
            !ReadNumber(in, UINT32_MAX, &type) || !Consume(in, " =") || !ReadHexData(in, &data)) {
            return false;
        }
        // A value line can only find keys whose lines came earlier, which is the order the writer
        // emits.
        auto it = keys_.find(id);
        if (it == keys_.end()) {
            return false; // its key line was lost
        }
        it->second->SetValue(name, static_cast<ULONG>(type), data.data(), data.size(), Store::Now());
        return true;
    }

private:
    Store& store_;
    std::map<uint64_t, Key*> keys_;
};

} // namespace

// The header line comes first. The root itself is not written, only its subkeys, each with its
// path starting at "\REGISTRY".
std::string SerializeRegistry(const Key& root)
{
    Writer writer;
    writer.out = std::string(kHeader) + "\n";
    for (const auto& entry : root.subkeys) {
        writer.WriteKey(*entry.second);
    }
    return std::move(writer.out);
}

LoadReport ParseRegistryFile(std::string_view text, Store& store)
{
    LoadReport report;
    Reader reader(store);
    bool first = true;
    size_t pos = 0;
    // Lines end in a newline, with a trailing carriage return removed; the last line need not end
    // in a newline.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // A first line without the header prefix is not taken as a header; it is parsed as an
        // ordinary line.
        if (first) {
            first = false;
            if (line.substr(0, sizeof(kHeaderPrefix) - 1) == kHeaderPrefix) {
                if (line != kHeader) {
                    ++report.skippedLines;
                    return report; // a format this code does not know
                }
                continue;
            }
        }
        // Blank lines are ignored and not counted as skipped.
        if (line.empty()) {
            continue;
        }
        std::string_view content;
        bool ok = CheckLine(line, &content);
        // A line counts as a key or a value only when both its checksum and its parse succeed. Any
        // other line adds one to skippedLines, and loading goes on.
        if (ok && Consume(content, "key ")) {
            ok = reader.KeyLine(content);
            report.keys += ok;
        } else if (ok && Consume(content, "value ")) {
            ok = reader.ValueLine(content);
            report.values += ok;
        } else {
            ok = false;
        }
        report.skippedLines += !ok;
    }
    return report;
}

} // namespace Platform::Registry
