#include "Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/throw_exception.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

namespace pt = boost::property_tree;

namespace {

// The keys in the file's order, with the tool's text for each.
struct TextKey {
    const char* name;
    std::string ConfiguratorSettingsTexts::*text;
};
constexpr TextKey kTextKeys[] = {
    {"VDMServiceName", &ConfiguratorSettingsTexts::VDMServiceName},
    {"VDMIPAddress", &ConfiguratorSettingsTexts::VDMIPAddress},
    {"DMIPAddress", &ConfiguratorSettingsTexts::DMIPAddress},
    {"DMSocketPort", &ConfiguratorSettingsTexts::DMSocketPort},
    {"XmlSocketServerPort", &ConfiguratorSettingsTexts::XmlSocketServerPort},
    {"VideoSocketServerPort", &ConfiguratorSettingsTexts::VideoSocketServerPort},
    {"SampleSocketServerPort", &ConfiguratorSettingsTexts::SampleSocketServerPort},
    {"ImageContrast", &ConfiguratorSettingsTexts::ImageContrast},
    {"ImageQuality", &ConfiguratorSettingsTexts::ImageQuality},
    {"SensorTimeOut", &ConfiguratorSettingsTexts::SensorTimeOut},
};

// The low 16 bits of the saturated value, as the service keeps its numbers.
uint16_t Low16(const std::string& text) {
    return static_cast<uint16_t>(static_cast<uint32_t>(AtoiSaturating(text)) & 0xFFFFu);
}

void ApplyServiceKey(ConfiguratorSettings& s, const std::string& key, const std::string& value) {
    if (key == "VDMServiceName")
        s.VDMServiceName = value;
    else if (key == "VDMIPAddress")
        s.VDMIPAddress = value;
    else if (key == "DMIPAddress")
        s.DMIPAddress = value;
    else if (key == "DMSocketPort")
        s.DMSocketPort = Low16(value);
    else if (key == "XmlSocketServerPort")
        s.XmlSocketServerPort = Low16(value);
    else if (key == "VideoSocketServerPort")
        s.VideoSocketServerPort = Low16(value);
    else if (key == "SampleSocketServerPort")
        s.SampleSocketServerPort = Low16(value);
    else if (key == "ImageContrast")
        s.ImageContrast = Low16(value);
    else if (key == "ImageQuality")
        s.ImageQuality = Low16(value);
    else if (key == "SensorTimeOut")
        s.SensorTimeOut = Low16(value);
}

}  // namespace

int32_t AtoiSaturating(const std::string& text) {
    size_t i = 0;
    // atoi skips what isspace() calls white space.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate as a negative number, so INT32_MIN needs no special case; stop growing once
    // past the limits.
    int64_t value = 0;
    constexpr int64_t kBeyond = static_cast<int64_t>(INT32_MAX) + 2;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value < kBeyond) value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void ParseServiceSettings(std::istream& in, ConfiguratorSettings& settings) {
    pt::ptree tree;
    pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
    const pt::ptree& root = tree.get_child(kSettingsRootElement);
    ConfiguratorSettings read = settings;
    for (const auto& [name, child] : root) ApplyServiceKey(read, name, child.data());
    settings = std::move(read);
}

void ReadServiceSettingsFile(const std::filesystem::path& file, ConfiguratorSettings& settings) {
    // Read whole with POSIX calls: a stream opens a directory without complaint and keeps the
    // system's reason for a failure to itself.
    std::string content;
    int error = 0;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
    } else {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                content.append(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                error = errno;
                break;
            }
        }
        ::close(fd);
    }
    if (error != 0) {
        // As the tree library's own file reader reports it, so the logged diagnostic is Boost's,
        // with the system's reason.
        boost::throw_exception(pt::xml_parser_error(
            "cannot open file: " + std::system_category().message(error), file.string(), 0));
    }
    std::istringstream in(content);
    try {
        ParseServiceSettings(in, settings);
    } catch (const pt::xml_parser_error& e) {
        // The stream reader knows no file name; the file reader would have given it.
        boost::throw_exception(pt::xml_parser_error(e.message(), file.string(), e.line()));
    }
}

bool ReadSettingsTexts(const std::filesystem::path& file, ConfiguratorSettingsTexts& texts) {
    texts = ConfiguratorSettingsTexts{};
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return false;
        pt::ptree tree;
        pt::read_xml(in, tree);
        const pt::ptree& root = tree.get_child(kSettingsRootElement);
        ConfiguratorSettingsTexts read;
        for (const auto& [name, child] : root) {
            for (const auto& key : kTextKeys) {
                if (name == key.name) read.*key.text = child.data();
            }
        }
        texts = std::move(read);
        return true;
    } catch (...) {
        return false;
    }
}

std::string FormatSettingsTexts(const ConfiguratorSettingsTexts& texts) {
    pt::ptree tree;
    pt::ptree& root = tree.add_child(kSettingsRootElement, pt::ptree());
    for (const auto& key : kTextKeys) root.add(key.name, texts.*key.text);
    std::ostringstream out;
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', 4));
    // The file keeps CRLF line ends, the last line included.
    std::string lf = out.str();
    std::string crlf;
    crlf.reserve(lf.size() + 16);
    for (char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    if (crlf.size() < 2 || crlf.compare(crlf.size() - 2, 2, "\r\n") != 0) crlf += "\r\n";
    return crlf;
}

bool WriteSettingsTexts(const std::filesystem::path& file, const ConfiguratorSettingsTexts& texts) {
    std::string content;
    try {
        content = FormatSettingsTexts(texts);
    } catch (...) {
        return false;
    }
    // The new content replaces the old by a rename, which a read-only file would not stop: a file
    // that cannot be written is refused here, as writing over it would be.
    std::error_code ec;
    if (std::filesystem::exists(file, ec) && ::access(file.c_str(), W_OK) != 0) return false;
    // The directory may belong to the service's user while an administrator saves: the temporary
    // file is always a new one (never a link planted under its name), and the saved file keeps the
    // owner, group and mode of the one it replaces, so the service's group can still read it.
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        temp = file;
        temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(now + attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    struct stat old {};
    if (ok && ::lstat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // Only root can hand a file to another owner; a member of the group can still keep it.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            [[maybe_unused]] const int kept = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        }
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    }
    ok = ::close(fd) == 0 && ok;
    if (ok) {
        std::filesystem::rename(temp, file, ec);
        ok = !ec;
    }
    if (!ok) std::filesystem::remove(temp, ec);
    return ok;
}
