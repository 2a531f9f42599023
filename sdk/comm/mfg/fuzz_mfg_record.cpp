// Fuzzes the record checks and parser. The first input byte picks the path: even bytes feed the
// rest as a stored (enciphered) record; odd bytes feed it as plaintext that is given a valid CRC
// and enciphered first, so that the identity, serial and field conversions are reached too.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "KeyFile.h"
#include "MfgLib.h"
#include "MfgRecord.h"
#include "ScannerIds.h"

namespace {

std::vector<std::string> Present() {
    return {std::string("USB\\VID_") + scanner::VendorIdText() + "&PID_3100\\1"};
}

std::vector<std::uint8_t> key;

// A key file of this run's own, in a directory removed when the run ends, so runs side by side
// never share one and none leaves it behind. The name is constructed before the handler that
// removes the directory is registered, so it outlives that handler.
std::string keyDirectory;

void WriteOwnKeyFile() {
    keyDirectory = (std::filesystem::temp_directory_path() / "fuzz_mfg_record.XXXXXX").string();
    if (::mkdtemp(keyDirectory.data()) == nullptr) std::abort();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(keyDirectory, ignored);
    });
    const std::string path = keyDirectory + "/vdm_keys.txt";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs("mfg_record_key = 00112233445566778899\n", f);
        std::fclose(f);
    }
    ::setenv("VDM_KEY_FILE", path.c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* set = std::getenv("VDM_KEY_FILE");
    if (set == nullptr || *set == '\0') WriteOwnKeyFile();
    key = vdm::keys::ReadKey(scanner::kRecordKeyName, scanner::kRecordKeyLength)
              .value_or(std::vector<std::uint8_t>(scanner::kRecordKeyLength, 0));
    mfg::SetInstanceIdSource(&Present);
    MfgInit(scanner::VendorIdText(), "3100");
    SetEncryptionKey(nullptr, 0, "3100");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool plaintext = (data[0] & 1) != 0;
    std::vector<std::uint8_t> record(data + 1, data + size);
    if (record.size() > 300) record.resize(300);
    if (plaintext && record.size() >= 2) {
        record.resize(256, 0);
        const std::size_t n = record[1] % 251;
        record[1] = static_cast<std::uint8_t>(n);
        const std::uint32_t crc = mfg::PayloadCrc({record.data() + 2, n});
        for (int i = 0; i < 4; ++i)
            record[2 + n + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        mfg::Rc4Apply(key, record);
    }
    MFGInfo out;
    const char* models[] = {"KALDROL", "KALDROR"};
    GetMFGProcess(record.data(), static_cast<unsigned>(record.size()), &out,
                  scanner::VendorIdText(), "3100", "01.00.01.06", models[size % 2]);
    if (record.size() >= 256) mfg::ParseMFGRecord(record.data(), record.size(), &out);
    return 0;
}
