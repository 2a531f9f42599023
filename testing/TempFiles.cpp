/*
 * Makes unique temporary directories with mkdtemp and removes them through TempDir when it goes.
 * ScopedEnv records a variable's earlier value before changing it and puts that value back in its
 * destructor. The remaining helpers read and write whole files in binary.
 */
#include "vdmtest/TempFiles.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vdmtest {

fs::path MakeTempDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the six X's in pattern's own buffer, so pattern then holds the created
    // name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    return pattern;
}

TempDir::TempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    if (!keep) fs::remove_all(path_, ec);
}

fs::path TempDir::Write(const std::string& name, std::string_view text) const {
    const fs::path path = path_ / name;
    WriteFile(path, text);
    return path;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // A variable set to "" counts as present and is restored as "".
    if (const char* was = std::getenv(name_.c_str())) previous_ = was;
    Set(value);
}

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* was = std::getenv(name_.c_str())) previous_ = was;
    Unset();
}

ScopedEnv::~ScopedEnv() {
    // For example, unset before and "set" during: previous_ is empty, so the destructor unsets it
    // again.
    if (previous_) {
        Set(*previous_);
    } else {
        Unset();
    }
}

void ScopedEnv::Set(const std::string& value) {
    ::setenv(name_.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset() {
    ::unsetenv(name_.c_str());
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A file that cannot be opened makes the insertion fail, so s stays empty and the result is
    // "".
    s << in.rdbuf();
    return s.str();
}

bool WriteFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The result is false if the open or the write failed, since those leave the stream failed.
    return static_cast<bool>(out.flush());
}

std::string ReadAllIn(const fs::path& dir, std::string_view extension) {
    std::string all;
    std::error_code ec;
    // With the error_code overload, a missing directory yields an empty range. Files come in
    // directory order, which is unspecified.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        // The extension must include its dot, as in ".log".
        if (extension.empty() || entry.path().extension() == extension)
            all += ReadAll(entry.path());
    }
    return all;
}

}  // namespace vdmtest
