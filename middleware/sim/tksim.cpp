// tksim: creates and edits virtual token images, plugs them into the virtual
// readers and sends events to every process waiting on those readers.
#include "CertMaker.h"
#include "Pkcs12Reader.h"
#include "ReaderDirectory.h"
#include "SimUtil.h"
#include "TokenImage.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

using namespace tksim;

namespace {

// Printed in full for help. It is also appended to the error for too few arguments and for an
// unknown command. With no arguments at all, run prints it and exits with 2.
const char* const kUsage = R"(usage:
  tksim create FILE [--label L] [--serial S] [--hwserial 16HEX] [--type N] [--total N]
                    [--free N] [--pin P] [--retries N] [--app NAME]... [--pin-required 0|1]
  tksim set FILE key=value|clear-faults ...
        keys: label serial hwserial type total free pin retries devinfo pin_required locked
              fail.<TK_entry>=<status>  misreport.<name>=0|1
  tksim app add FILE NAME
  tksim container add FILE APP NAME [--flags HEX]
  tksim container flags FILE APP NAME HEX
  tksim cert FILE APP CONTAINER --kind sign|exchange
        (--der CERTFILE | --generate [--subject "/C=../O=../CN=.."] [--issuer-subject ...]
         [--key-usage digitalSignature,...|none] [--not-before YYYYMMDDHHMMSSZ]
         [--not-after YYYYMMDDHHMMSSZ] [--days N] [--bits N])
  tksim import-p12 FILE CONTAINER P12FILE PASSWORD [--app APP]
  tksim demo FILE
  tksim insert FILE [READER]
  tksim remove READER
  tksim readers
  tksim info FILE
  tksim verify FILE PIN          (exit 0 when the token takes the PIN; a wrong one costs a retry)
  tksim event READER CODE
  tksim wake
READER is a reader name ("Virtual Reader 0") or its number. The reader directory
is $TKSIM_DIR (default $XDG_DATA_HOME/tksim); $TKSIM_READERS sets 1..16 readers.
)";

// Entry names accepted after "fail." in set. setOne checks the name against this list before
// writing, so a misspelt entry is refused rather than stored as a fault.
const char* const kEntries[] = {
    "TK_GetDevType",        "TK_GetHWSerial",     "TK_EnumApplication", "TK_OpenApplication",
    "TK_CloseApplication",  "TK_Transmit",        "TK_ReadLabel",       "TK_WriteLabel",
    "TK_GetSerial",         "TK_GetTotalSize",    "TK_GetFreeSize",     "TK_ListReaders",
    "TK_GetDevState",       "TK_ConnectDev",      "TK_DisConnectDev",   "TK_EnumContainer",
    "TK_GetContainerParam", "TK_DeleteContainer", "TK_ReadCert",        "TK_VerifyUserPin",
    "TK_ChangeUserPin",     "TK_GetDevInfo",      "TK_GetPinChangeTag", "TK_DeleteCert",
    "TK_WritePfx"};

// Switch names accepted after "misreport."; their value is limited to 0 or 1.
const char* const kMisreports[] = {"app_count", "container_count", "empty_first_app",
                                   "sign_len_zero", "garbage_cert"};

// Carries an error message up to main, which prints it after "tksim: " and exits with 1. Throwing
// instead of exiting lets stack unwinding run destructors such as TokenImage's before the process
// ends.
struct Failure {
    std::string message;
};

// Marked noreturn so that helpers such as appId, readerArg and cmdInsert can end with a call to it
// and need no return after it.
[[noreturn]] void fail(const std::string& message) {
    throw Failure{message};
}

// Gives a status as "0x" plus eight upper-case hex digits, e.g. a status of 10 prints
// "0x0000000A". That is 11 characters with the terminator, well inside the buffer.
std::string statusText(TK_RV rv) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", rv);
    return buffer;
}

// The text is parsed into 64 bits so that values above max are caught before the narrowing cast.
// For example, number("256", "retries", 255) fails with "bad retries: 256".
uint32_t number(const std::string& text, const std::string& what, uint64_t max = UINT32_MAX) {
    uint64_t value = 0;
    if (!parseNumber(text, value) || value > max)
        fail("bad " + what + ": " + text);
    return static_cast<uint32_t>(value);
}

// Takes the text by value so the prefix can be added in place. rfind with position 0 is a prefix
// test, so "1F" becomes "0x1F" while "0x1F" and "0X1F" pass unchanged.
uint32_t hexNumber(std::string text, const std::string& what) {
    if (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0)
        text = "0x" + text;
    return number(text, what);
}

// Reads the whole file as bytes; the empty {} is the end-of-stream iterator. An empty file gives
// an empty vector, and callers decide whether that is an error.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void openImage(TokenImage& image, const std::string& path) {
    // The middleware never follows a link to an image; here the user named the
    // file, so a link given on the command line is resolved first.
    char* real = ::realpath(path.c_str(), nullptr);
    // When realpath fails, for example on a missing file, the path as given goes to open. The
    // status open returns then picks the message below.
    TK_RV rv = image.open(real != nullptr ? real : path);
    std::free(real);
    if (rv == TK_ERR_NO_TOKEN)
        fail(path + ": no such file");
    if (rv != TK_OK)
        fail(path + ": not a virtual token image (" + statusText(rv) + ")");
}

// Turns any status other than TK_OK into a Failure that names the step and shows the status in
// hex.
void check(TK_RV rv, const std::string& what) {
    if (rv != TK_OK)
        fail(what + " failed (" + statusText(rv) + ")");
}

// Exact, case-sensitive match on the name. The first match in the order applications() returns
// wins; no match ends the command.
int64_t appId(TokenImage& image, const std::string& name) {
    std::vector<TokenApp> apps;
    check(image.applications(apps), "reading applications");
    for (const TokenApp& app : apps)
        if (app.name == name)
            return app.id;
    fail("no application named " + name);
}

// The decoded bytes must be exactly TK_HWSERIAL_LEN long. Odd or non-hex text, or a wrong length,
// is refused before anything is written.
std::vector<uint8_t> hwSerial(const std::string& text) {
    std::vector<uint8_t> bytes;
    if (!fromHex(text, bytes) || bytes.size() != TK_HWSERIAL_LEN)
        fail("hardware serial must be 16 hex digits: " + text);
    return bytes;
}

// A reader name is tried first, then a plain index below readerCount. With two readers, "1" gives
// index 1, while "2" fails and the message reports the count.
uint32_t readerArg(const ReaderDirectory& dir, const std::string& text) {
    int index = dir.readerIndex(text);
    if (index >= 0)
        return static_cast<uint32_t>(index);
    uint64_t value = 0;
    if (parseNumber(text, value) && value < dir.readerCount())
        return static_cast<uint32_t>(value);
    fail("no such reader: " + text + " (there are " + std::to_string(dir.readerCount()) + ")");
}

// insert needs the resolved, link-free path. A missing file fails here, before any reader slot is
// touched.
std::string absolutePath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr)
        fail("no such file: " + path);
    std::string result(real);
    std::free(real);
    return result;
}

// Options of the form --name value after the positional arguments.
struct Options {
    // Valued options in command-line order, repeats kept. get returns the last one; all returns
    // every one.
    std::vector<std::pair<std::string, std::string>> values;
    // Options without a value, in the order given.
    std::vector<std::string> flags;

    // True for an option seen either as a bare flag or with a value.
    bool has(const std::string& name) const {
        for (const auto& f : flags)
            if (f == name)
                return true;
        for (const auto& v : values)
            if (v.first == name)
                return true;
        return false;
    }
    // Scans all values so that the last occurrence wins: "--label A --label B" gives "B". An
    // option that never appears gives the fallback.
    std::string get(const std::string& name, const std::string& fallback = "") const {
        std::string result = fallback;
        for (const auto& v : values)
            if (v.first == name)
                result = v.second;
        return result;
    }
    // Every value of a repeatable option in order, as used for "--app" in create.
    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> result;
        for (const auto& v : values)
            if (v.first == name)
                result.push_back(v.second);
        return result;
    }
};

// Every argument from index from on must be a listed option. A positional argument there is
// "unknown". A valued option always takes the next argument, even one starting with "--": "--pin
// --label" sets the PIN to "--label".
Options parseOptions(const std::vector<std::string>& args, size_t from,
                     const std::vector<std::string>& valued,
                     const std::vector<std::string>& bare = {}) {
    Options options;
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool isValued = false;
        for (const auto& v : valued)
            isValued = isValued || a == v;
        bool isBare = false;
        for (const auto& b : bare)
            isBare = isBare || a == b;
        if (isValued) {
            if (i + 1 >= args.size())
                fail(a + " needs a value");
            options.values.push_back({a, args[++i]});
        } else if (isBare) {
            options.flags.push_back(a);
        } else {
            fail("unknown argument: " + a);
        }
    }
    return options;
}

// The count includes the command word in args[0]; for "tksim create FILE", count 2 means the
// command and FILE.
void need(const std::vector<std::string>& args, size_t count) {
    if (args.size() < count)
        fail(std::string("missing arguments\n") + kUsage);
}

// args[1] is the image path; everything after it goes to parseOptions. Options not given keep the
// CreateOptions defaults, and serial stays empty unless --serial is given.
int cmdCreate(const std::vector<std::string>& args) {
    need(args, 2);
    Options o = parseOptions(args, 2,
                             {"--label", "--serial", "--hwserial", "--type", "--total", "--free",
                              "--pin", "--retries", "--app", "--pin-required"});
    CreateOptions c;
    c.label = o.get("--label", c.label);
    c.serial = o.get("--serial");
    if (o.has("--hwserial"))
        c.hwSerial = hwSerial(o.get("--hwserial"));
    if (o.has("--type"))
        c.type = number(o.get("--type"), "type");
    if (o.has("--total"))
        c.totalSize = number(o.get("--total"), "total size");
    if (o.has("--free"))
        c.freeSize = number(o.get("--free"), "free size");
    c.pin = o.get("--pin", c.pin);
    // An explicit "--pin" with an empty value reaches here as an empty string and is refused.
    if (c.pin.empty())
        fail("the PIN must not be empty");
    // Parsed as 0..255. The check below rejects 0, so the accepted range is 1..255; when the
    // option is absent, the default passes the same check.
    if (o.has("--retries"))
        c.retries = number(o.get("--retries"), "retries", 255);
    if (c.retries == 0)
        fail("retries must be 1..255");
    // An empty list is handed to create unchanged when no --app is given.
    c.apps = o.all("--app");
    if (o.has("--pin-required"))
        c.pinRequired = number(o.get("--pin-required"), "pin-required", 1) != 0;
    TK_RV rv = TokenImage::create(args[1], c);
    // create reports both an existing file and a repeated application name with this one status,
    // so the message names both causes.
    if (rv == TK_ERR_INVALID_ARG)
        fail(args[1] + " exists already, or an application name repeats");
    check(rv, "creating " + args[1]);
    return 0;
}

// Handles one assignment of set. Each TokenImage setter is its own transaction, so when a later
// assignment fails, the earlier ones of the same command stay written.
void setOne(TokenImage& image, const std::string& assignment) {
    if (assignment == "clear-faults") {
        check(image.clearFaults(), "clearing faults");
        return;
    }
    // Splits at the first '=', so the value may contain '=': "label=a=b" sets the label to "a=b".
    size_t eq = assignment.find('=');
    if (eq == std::string::npos)
        fail("expected key=value: " + assignment);
    std::string key = assignment.substr(0, eq);
    std::string value = assignment.substr(eq + 1);
    // For these keys, the key text itself goes to the setter as the column name.
    if (key == "label" || key == "serial") {
        check(image.setText(key, value), "setting " + key);
    } else if (key == "hwserial") {
        check(image.setBlob(key, hwSerial(value)), "setting hwserial");
    } else if (key == "type" || key == "total" || key == "free") {
        check(image.setNumber(key, number(value, key)), "setting " + key);
    } else if (key == "pin_required" || key == "locked") {
        check(image.setNumber(key, number(value, key, 1)), "setting " + key);
    } else if (key == "pin") {
        // The stored maximum is read first and passed to setPin as the retry count.
        TokenInfo info;
        check(image.readInfo(info), "reading token");
        if (value.empty())
            fail("the PIN must not be empty");
        check(image.setPin(value, info.maxRetries), "setting pin");
        wipe(value);
    } else if (key == "retries") {
        // Counter and maximum are set to the same value, and locked is set exactly when it is 0.
        // So "retries=3" gives 3/3 unlocked and "retries=0" gives 0/0 locked. These are three
        // separate writes.
        uint32_t retries = number(value, key, 255);
        check(image.setNumber("retries", retries), "setting retries");
        check(image.setNumber("max_retries", retries), "setting retries");
        check(image.setNumber("locked", retries == 0 ? 1 : 0), "setting retries");
    } else if (key == "devinfo") {
        // Up to TK_DEVINFO_LEN bytes are accepted and padded with zeros to that length, so "0102"
        // stores 01 02 followed by zeros.
        std::vector<uint8_t> bytes;
        if (!fromHex(value, bytes) || bytes.size() > TK_DEVINFO_LEN)
            fail("devinfo must be at most 100 bytes of hex");
        bytes.resize(TK_DEVINFO_LEN, 0);
        check(image.setBlob("devinfo", bytes), "setting devinfo");
    } else if (key.rfind("fail.", 0) == 0) {
        // substr(5) drops "fail."; the fault is stored under the full key, prefix included. Its
        // value is any 32-bit status.
        std::string entry = key.substr(5);
        bool known = false;
        for (const char* e : kEntries)
            known = known || entry == e;
        if (!known)
            fail("unknown entry for a fault: " + entry);
        check(image.setFault(key, number(value, "status")), "setting " + key);
    } else if (key.rfind("misreport.", 0) == 0) {
        // substr(10) drops "misreport."; stored under the full key with value 0 or 1.
        std::string name = key.substr(10);
        bool known = false;
        for (const char* m : kMisreports)
            known = known || name == m;
        if (!known)
            fail("unknown misreport switch: " + name);
        check(image.setFault(key, number(value, key, 1)), "setting " + key);
    } else {
        fail("unknown key: " + key);
    }
}

// Opens the image once and applies the assignments left to right, so a later assignment to the
// same key overrides an earlier one.
int cmdSet(const std::vector<std::string>& args) {
    need(args, 3);
    TokenImage image;
    openImage(image, args[1]);
    for (size_t i = 2; i < args.size(); ++i)
        setOne(image, args[i]);
    return 0;
}

// Exactly "app add FILE NAME"; any other shape prints the short usage.
int cmdApp(const std::vector<std::string>& args) {
    if (args.size() != 4 || args[1] != "add")
        fail(std::string("usage: tksim app add FILE NAME\n"));
    TokenImage image;
    openImage(image, args[2]);
    check(image.addApplication(args[3]), "adding application " + args[3]);
    return 0;
}

// args[1] is the subcommand, args[2] the file, args[3] the application name and args[4] the
// container name. The application must exist before either subcommand runs.
int cmdContainer(const std::vector<std::string>& args) {
    need(args, 5);
    TokenImage image;
    openImage(image, args[2]);
    int64_t app = appId(image, args[3]);
    TokenContainer container;
    if (args[1] == "add") {
        Options o = parseOptions(args, 5, {"--flags"});
        // ensureContainer would silently hand back an existing container, so add checks first and
        // refuses a duplicate name.
        if (image.findContainer(app, args[4], container) == TK_OK)
            fail("container exists already: " + args[4]);
        check(image.ensureContainer(app, args[4], container), "adding container");
        if (o.has("--flags"))
            check(image.setContainerFlags(container.id, hexNumber(o.get("--flags"), "flags")),
                  "setting flags");
        return 0;
    }
    // "flags" needs exactly six arguments; the HEX value is accepted with or without "0x".
    if (args[1] == "flags" && args.size() == 6) {
        if (image.findContainer(app, args[4], container) != TK_OK)
            fail("no container named " + args[4]);
        check(image.setContainerFlags(container.id, hexNumber(args[5], "flags")), "setting flags");
        return 0;
    }
    fail("usage: tksim container add FILE APP NAME [--flags HEX] | container flags FILE APP NAME "
         "HEX");
}

// ensureContainer creates the container when it is missing, so cert and import-p12 may name a new
// container. Then the certificate and key of one kind are stored, which also sets that kind's
// flags.
void storeInto(TokenImage& image, int64_t app, const std::string& containerName, uint32_t kind,
               const std::vector<uint8_t>& cert, const std::vector<uint8_t>& key) {
    TokenContainer container;
    check(image.ensureContainer(app, containerName, container), "creating container");
    check(image.storeKeyPair(container.id, kind, cert, key), "storing certificate");
}

// args[1] is the file, args[2] the application and args[3] the container. Options start at index
// 4.
int cmdCert(const std::vector<std::string>& args) {
    need(args, 4);
    Options o = parseOptions(args, 4,
                             {"--kind", "--der", "--subject", "--issuer-subject", "--key-usage",
                              "--not-before", "--not-after", "--days", "--bits"},
                             {"--generate"});
    std::string kindText = o.get("--kind");
    // A kind of 0 marks anything other than "sign" or "exchange".
    uint32_t kind = kindText == "sign"       ? TK_KEY_SIGNATURE
                    : kindText == "exchange" ? TK_KEY_EXCHANGE
                                             : 0;
    if (kind == 0)
        fail("--kind must be sign or exchange");
    // The two has() results are equal exactly when both sources or neither were given.
    if (o.has("--der") == o.has("--generate"))
        fail("give exactly one of --der CERTFILE and --generate");
    TokenImage image;
    openImage(image, args[1]);
    int64_t app = appId(image, args[2]);
    MadeCert made;
    if (o.has("--der")) {
        // Stored as given: tests put undecodable bytes on tokens on purpose.
        made.certificate = readFile(o.get("--der"));
        if (made.certificate.empty())
            fail("empty certificate file");
    } else {
        CertRequest r;
        r.subject = o.get("--subject", r.subject);
        r.issuerSubject = o.get("--issuer-subject");
        // The default key usage follows the kind: signing usages for sign, encipherment usages for
        // exchange. "--key-usage" overrides it.
        r.keyUsage =
            o.get("--key-usage", kind == TK_KEY_SIGNATURE ? "digitalSignature,nonRepudiation"
                                                          : "keyEncipherment,dataEncipherment");
        r.notBefore = o.get("--not-before");
        r.notAfter = o.get("--not-after");
        // Days are capped at 100000 and key bits at 8192 before the narrowing cast to int.
        if (o.has("--days"))
            r.days = static_cast<int>(number(o.get("--days"), "days", 100000));
        if (o.has("--bits"))
            r.bits = static_cast<int>(number(o.get("--bits"), "bits", 8192));
        std::string error;
        if (!CertMaker::make(r, made, error))
            fail(error);
    }
    storeInto(image, app, args[3], kind, made.certificate, made.privateKey);
    return 0;
}

// Arguments are FILE CONTAINER P12FILE PASSWORD. Without --app the application id is 0, which
// ensureContainer takes as the first application. The kind found in the file is printed so the
// caller learns which slot was filled.
int cmdImportP12(const std::vector<std::string>& args) {
    need(args, 5);
    Options o = parseOptions(args, 5, {"--app"});
    TokenImage image;
    openImage(image, args[1]);
    int64_t app = o.has("--app") ? appId(image, o.get("--app")) : 0;
    std::vector<uint8_t> bytes = readFile(args[3]);
    Pkcs12Content content;
    TK_RV rv = Pkcs12Reader::read(bytes.data(), bytes.size(), args[4].c_str(), content);
    if (rv == TK_ERR_PKCS12_PASSWORD)
        fail("wrong password for " + args[3]);
    if (rv != TK_OK)
        fail(args[3] + " is not a usable PKCS #12 file");
    storeInto(image, app, args[2], content.keyKind, content.certificate, content.privateKey);
    std::cout << (content.keyKind == TK_KEY_SIGNATURE ? "signature" : "exchange") << "\n";
    return 0;
}

// Refuses an existing file. The default options leave apps empty, so create makes the single
// application "APP1" that the appId lookup below depends on.
int cmdDemo(const std::vector<std::string>& args) {
    need(args, 2);
    CreateOptions c;
    c.label = "Demo Token";
    check(TokenImage::create(args[1], c), "creating " + args[1] + " (it must not exist)");
    TokenImage image;
    openImage(image, args[1]);
    int64_t app = appId(image, "APP1");
    struct Demo {
        const char* container;
        uint32_t kind;
        const char* subject;
        const char* usage;
    } demos[] = {
        {"DemoSignContainer", TK_KEY_SIGNATURE,
         "/C=US/O=Demo Organisation/OU=Signing Unit/CN=Demo Signer/"
         "emailAddress=signer@example.com",
         "digitalSignature"},
        {"DemoExchangeContainer", TK_KEY_EXCHANGE,
         "/C=US/O=Demo Organisation/OU=Exchange Unit/CN=Demo Exchange/"
         "emailAddress=exchange@example.com",
         "keyEncipherment"},
    };
    // One container per key kind, both with the same issuer subject and a validity of 5 * 365 =
    // 1825 days.
    for (const Demo& d : demos) {
        CertRequest r;
        r.subject = d.subject;
        r.issuerSubject = "/C=US/O=Demo Organisation/CN=Demo Issuing CA";
        r.keyUsage = d.usage;
        r.days = 5 * 365;
        MadeCert made;
        std::string error;
        if (!CertMaker::make(r, made, error))
            fail(error);
        storeInto(image, app, d.container, d.kind, made.certificate, made.privateKey);
    }
    return 0;
}

// With a READER argument only that reader is tried. Otherwise readers are tried from 0 upward and
// the first free one is used.
int cmdInsert(const std::vector<std::string>& args) {
    need(args, 2);
    ReaderDirectory dir;
    std::string path = absolutePath(args[1]);
    // The token goes in first, as a real one would: the look at the image (an
    // SQLite open) comes after, so it never delays the waiting processes.
    auto plugged = [&](uint32_t index) {
        // Prints the reader name first. The probe that follows only warns: an image that does not
        // open stays plugged in.
        std::cout << ReaderDirectory::readerName(index) << "\n";
        TokenImage probe;
        if (probe.open(path) != TK_OK)
            std::cerr << "tksim: warning: " << args[1] << " is not a virtual token image\n";
        return 0;
    };
    std::string error;
    if (args.size() >= 3) {
        uint32_t index = readerArg(dir, args[2]);
        if (dir.plug(index, path, error) != TK_OK)
            fail(ReaderDirectory::readerName(index) + ": " + error);
        return plugged(index);
    }
    // Only an "occupied" error moves on to the next reader; any other error ends the command at
    // once.
    for (uint32_t i = 0; i < dir.readerCount(); ++i) {
        if (dir.plug(i, path, error) == TK_OK)
            return plugged(i);
        if (error != "occupied")
            fail(error);
    }
    fail("every reader holds a token");
}

// Takes a reader name or index, as insert does, and reports the directory's error for that reader.
int cmdRemove(const std::vector<std::string>& args) {
    need(args, 2);
    ReaderDirectory dir;
    uint32_t index = readerArg(dir, args[1]);
    std::string error;
    if (dir.unplug(index, error) != TK_OK)
        fail(ReaderDirectory::readerName(index) + ": " + error);
    return 0;
}

// Lists each reader with its token path. A slot whose entry is not tksim's is reported as ignored,
// and any other failure shows as "-".
int cmdReaders() {
    ReaderDirectory dir;
    for (uint32_t i = 0; i < dir.readerCount(); ++i) {
        Slot slot;
        TK_RV rv = dir.readSlot(i, slot);
        std::cout << ReaderDirectory::readerName(i) << "\t"
                  << (rv == TK_OK                  ? slot.tokenPath
                      : rv == TK_ERR_TOKEN_DAMAGED ? "- (ignored: its entry is no slot of tksim)"
                                                   : "-")
                  << "\n";
    }
    return 0;
}

// Prints the token fields, then each application with its containers and the size of each stored
// certificate, then every fault switch.
int cmdInfo(const std::vector<std::string>& args) {
    need(args, 2);
    TokenImage image;
    openImage(image, args[1]);
    TokenInfo info;
    check(image.readInfo(info), "reading token");
    std::cout << "label\t" << info.label << "\nserial\t" << info.serial << "\nhwserial\t"
              << toHex(info.hwSerial.data(), info.hwSerial.size()) << "\ntype\t" << info.type
              << "\ntotal\t" << info.totalSize << "\nfree\t" << info.freeSize << "\nretries\t"
              << info.retries << "/" << info.maxRetries << (info.locked ? " locked" : "")
              << "\npin_required\t" << (info.pinRequired ? 1 : 0) << "\ndevinfo\t"
              << toHex(info.devInfo.data(), info.devInfo.size()) << "\n";
    std::vector<TokenApp> apps;
    check(image.applications(apps), "reading applications");
    for (const TokenApp& app : apps) {
        std::cout << "app\t" << app.name << "\n";
        std::vector<TokenContainer> containers;
        check(image.containers(app.id, containers), "reading containers");
        for (const TokenContainer& c : containers) {
            char flags[16];
            std::snprintf(flags, sizeof flags, "0x%X", c.flags);
            std::cout << "  container\t" << c.name << "\tflags " << flags;
            for (uint32_t kind : {TK_KEY_SIGNATURE, TK_KEY_EXCHANGE}) {
                std::vector<uint8_t> cert;
                // Any status other than TK_OK, including TK_ERR_NOT_FOUND when no certificate is
                // stored, leaves that kind off the line.
                if (image.readCert(c.id, kind, cert) == TK_OK)
                    std::cout << (kind == TK_KEY_SIGNATURE ? "\tsign cert " : "\texchange cert ")
                              << cert.size() << " bytes";
            }
            std::cout << "\n";
        }
    }
    std::map<std::string, uint32_t> faults;
    check(image.faults(faults), "reading faults");
    // Misreport switches are printed through statusText as well, so a value of 1 shows as
    // 0x00000001.
    for (const auto& [name, value] : faults)
        std::cout << "fault\t" << name << "=" << statusText(value) << "\n";
    return 0;
}

// Checks a PIN against the token as TK_VerifyUserPin does (a wrong one costs a
// retry): exit 0 when it is right, 1 when refused.
int cmdVerify(const std::vector<std::string>& args) {
    need(args, 3);
    TokenImage image;
    openImage(image, args[1]);
    // A copy is made so that it, not the const argument vector, is passed to wipe after the check.
    std::string pin = args[2];
    uint32_t left = 0;
    const TK_RV rv = image.verifyPin(pin, left);
    wipe(pin);
    if (rv == TK_OK) {
        std::cout << "verified\n";
        return 0;
    }
    std::cout << "refused, " << left << " retries left\n";
    return 1;
}

// The event code may be any 32-bit number; the reader is named or numbered as READER in the usage.
int cmdEvent(const std::vector<std::string>& args) {
    need(args, 3);
    ReaderDirectory dir;
    std::string error;
    if (!dir.postEvent(args[1], number(args[2], "event code"), error))
        fail(error);
    return 0;
}

int cmdWake() {
    ReaderDirectory dir;
    std::string error;
    if (!dir.postWake(error))
        fail(error);
    return 0;
}

// No arguments prints the usage and exits with 2, while an explicit help request exits with 0.
// Each command's own function returns its exit code.
int run(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        std::cout << kUsage;
        return args.empty() ? 2 : 0;
    }
    const std::string& cmd = args[0];
    if (cmd == "create")
        return cmdCreate(args);
    if (cmd == "set")
        return cmdSet(args);
    if (cmd == "app")
        return cmdApp(args);
    if (cmd == "container")
        return cmdContainer(args);
    if (cmd == "cert")
        return cmdCert(args);
    if (cmd == "import-p12")
        return cmdImportP12(args);
    if (cmd == "demo")
        return cmdDemo(args);
    if (cmd == "insert")
        return cmdInsert(args);
    if (cmd == "remove")
        return cmdRemove(args);
    if (cmd == "readers")
        return cmdReaders();
    if (cmd == "info")
        return cmdInfo(args);
    if (cmd == "event")
        return cmdEvent(args);
    if (cmd == "verify")
        return cmdVerify(args);
    if (cmd == "wake")
        return cmdWake();
    fail("unknown command: " + cmd + "\n" + kUsage);
}

} // namespace

int main(int argc, char** argv) {
    // argv[0] is dropped, so args[0] is the command word throughout.
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return run(args);
    } catch (const Failure& f) {
        std::cerr << "tksim: " << f.message << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "tksim: " << e.what() << "\n";
        return 1;
    }
}
