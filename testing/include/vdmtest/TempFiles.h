#pragma once
// Temporary settings for a test: a private directory, files written into it, and environment
// variables set for as long as the test needs them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vdmtest {

namespace fs = std::filesystem;

// A new directory <prefix>XXXXXX under $TMPDIR (vdm_test_run gives each test a private one that
// is removed after it), else under /tmp. Throws std::runtime_error when it cannot be made.
fs::path MakeTempDir(const std::string& prefix);

// A MakeTempDir directory, removed with everything in it when this goes unless `keep` is set.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vdmtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& Path() const { return path_; }
    // Writes `text` as the file `name` in the directory, replacing it; the file's path.
    fs::path Write(const std::string& name, std::string_view text) const;

    bool keep = false;

private:
    fs::path path_;
};

// An environment variable set (or unset) for this object's life; what was there before comes back
// when it goes.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    explicit ScopedEnv(std::string name);  // unset
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void Set(const std::string& value);
    void Unset();

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// The whole file ("" when it cannot be read).
std::string ReadAll(const fs::path& path);
// Writes `text` as the whole file, replacing it; false when it cannot be written.
bool WriteFile(const fs::path& path, std::string_view text);
// Every file in `dir` (those whose extension is `extension`, when given) one after the other,
// as a log directory reads; "" when there is no such directory.
std::string ReadAllIn(const fs::path& dir, std::string_view extension = {});

}  // namespace vdmtest
