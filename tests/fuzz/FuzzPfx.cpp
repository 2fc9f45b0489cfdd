// PKCS #12 files as the import reads them, with the password as part of the
// input: the key kind of the file, the file read from disk, the container-name
// check and the whole import into a virtual token (the virtual middleware parses
// the file again to write it), with the certificates read back and registered.
//
// Input: one byte N, then N bytes of password (UTF-8 or not), then the file.
#include "TokenRig.h"

#include "cert/CertRecord.h"
#include "cert/PfxKeyKind.h"
#include "monitor/PfxImport.h"
#include "text/SecretText.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char* const kReader = "Virtual Reader 0";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool providers = kx::LoadPkcs12Providers();
    (void)providers;
    TokenRig& rig = TokenRig::instance();
    // Writes without a PIN: the slow PIN check would cost each input a second.
    static const std::string plain = rig.makeImage("create", "--pin-required 0");
    if (size == 0)
        return 0;
    const size_t passwordLength = std::min<size_t>(data[0], size - 1);
    const std::string_view password(reinterpret_cast<const char*>(data) + 1, passwordLength);
    const uint8_t* file = data + 1 + passwordLength;
    const size_t fileLength = size - 1 - passwordLength;

    kx::KeyKindFromUsageBits(file, std::min<size_t>(fileLength, 4));
    const int32_t kind = kx::GetPfxKeyKind(file, fileLength, kx::SecretText(password));

    const std::string path = rig.imagePath() + ".p12";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file), static_cast<std::streamsize>(fileLength));
    }
    rig.putImage(plain);
    kx::FunctionTable& t = rig.table();
    TK_HANDLE dev = 0;
    if (t.TK_ConnectDev(kReader, &dev) != TK_OK)
        return 0;
    kx::PfxImport import(t, dev);
    kx::PfxMessage message;
    if (import.FileKeyKind(path, kx::SecretText(password), message) != kind)
        __builtin_trap(); // the file on disk and the bytes must give one answer
    const kx::PfxImport::Containers containers = import.ListContainers();
    import.CheckContainerName("Fuzz", containers, path, kx::SecretText(password), message);
    std::string container;
    std::vector<kx::CertRecord> certs;
    import.Import(path, kx::SecretText(password), container, certs, [] { return false;
});
t.TK_DisConnectDev(dev);
return 0;
}
