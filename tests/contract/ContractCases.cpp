// The middleware contract: what every token middleware answers, whatever keeps
// its tokens. Runs against the library and bench of contractBench().
#include "contract/ContractFixture.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// The PIN every made token gets; it holds the same text as TokenSpec's default pin.
const char* const kPin = "12345678";

// Used where the order of names is the middleware's own choice, so tests compare contents rather
// than order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A token with one certificate of each kind, each in its own container. Several tests rely on
// these two container names.
TokenSpec twoCertificates() {
    TokenSpec spec;
    spec.certs = {{"SignContainer", TK_KEY_SIGNATURE}, {"ExchangeContainer", TK_KEY_EXCHANGE}};
    return spec;
}

} // namespace

// The bench must offer at least two readers; only the second one holds a token.
TEST_F(MiddlewareContract, ListsReadersAndTheirState) {
    const std::vector<std::string> readers = bench.readers();
    ASSERT_GE(readers.size(), 2u);
    plug(makeToken(), 1);
    char names[1024] = {};
    uint32_t size = sizeof names, count = 0;
    ASSERT_EQ(tk().ListReaders(names, &size, &count), TK_OK);
    // count must match the number of entries splitMultiString finds, and the list must match the
    // bench's readers in the same order.
    std::vector<std::string> list = splitMultiString(names, size);
    EXPECT_EQ(count, list.size());
    EXPECT_EQ(list, readers);

    // An empty reader reports state 0, the occupied one TK_STATE_PRESENT, and an unknown name
    // TK_ERR_NO_READER. The state is checked only when the call succeeded.
    struct Case {
        std::string reader;
        TK_RV rv;
        uint32_t state;
    } cases[] = {{readers[0], TK_OK, 0},
                 {readers[1], TK_OK, TK_STATE_PRESENT},
                 {"No Such Reader", TK_ERR_NO_READER, 0}};
    for (const Case& c : cases) {
        uint32_t state = 0;
        EXPECT_EQ(tk().GetDevState(c.reader.c_str(), &state), c.rv) << c.reader;
        if (c.rv == TK_OK) {
            EXPECT_EQ(state, c.state) << c.reader;
        }
    }
    TK_HANDLE dev = 0;
    // Connecting to the empty reader fails with TK_ERR_NO_TOKEN instead of handing out a handle.
    EXPECT_EQ(tk().ConnectDev(readers[0].c_str(), &dev), TK_ERR_NO_TOKEN);
}

// Each multi-string entry exactly at its need, and one byte below: nothing
// may be written past the capacity, and the need is reported.
TEST_F(MiddlewareContract, MultiStringsAtAndBelowTheirSize) {
    // The device handle and the application handle both feed the cases below, so they stay open
    // for the whole loop.
    std::string reader = plug(makeToken(twoCertificates()), 0);
    TK_HANDLE dev = connect(reader);
    TK_HANDLE app = openApp(dev);

    using Call = std::function<TK_RV(char*, uint32_t*, uint32_t*)>;
    // Each case names one call that returns a multi-string. names is its expected list, left empty
    // when the order has to be learned from the middleware first.
    struct Case {
        const char* what;
        Call call;
        std::vector<std::string> names;
    } cases[] = {
        {"readers", [&](char* b, uint32_t* s, uint32_t* c) { return tk().ListReaders(b, s, c); },
         bench.readers()},
        {"applications",
         [&](char* b, uint32_t* s, uint32_t* c) { return tk().EnumApplication(dev, b, s, c); },
         {bench.application()}},
        {"containers",
         [&](char* b, uint32_t* s, uint32_t* c) { return tk().EnumContainer(app, b, s, c); },
         {}},
        {"containers by device",
         [&](char* b, uint32_t* s, uint32_t* c) { return tk().EnumContainer(dev, b, s, c); },
         {}},
    };
    for (Case& c : cases) {
        if (c.names.empty()) {
            // Containers come in the middleware's order: learn it first.
            std::vector<char> all(4096);
            uint32_t size = static_cast<uint32_t>(all.size()), count = 0;
            ASSERT_EQ(c.call(all.data(), &size, &count), TK_OK) << c.what;
            c.names = splitMultiString(all.data(), size);
            // Both container listings, through the application and through the device, must hold
            // exactly the two containers of twoCertificates().
            EXPECT_EQ(sorted(c.names),
                      (std::vector<std::string>{"ExchangeContainer", "SignContainer"}));
        }
        // need counts each name with its terminator, plus the final terminator. For SignContainer
        // and ExchangeContainer that is 1 + 14 + 18 = 33 bytes.
        uint32_t need = 1;
        for (const std::string& n : c.names)
            need += static_cast<uint32_t>(n.size() + 1);
        // Eight spare '#' bytes past need reveal any write beyond the capacity that was given.
        std::vector<char> buffer(need + 8, '#');

        // One byte short must fail with TK_ERR_BUFFER_TOO_SMALL and report need. With capacity 32
        // for a need of 33, every byte from index 32 on must still be '#'.
        uint32_t size = need - 1, count = 0;
        EXPECT_EQ(c.call(buffer.data(), &size, &count), TK_ERR_BUFFER_TOO_SMALL) << c.what;
        EXPECT_EQ(size, need) << c.what;
        for (size_t i = need - 1; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '#') << c.what << " wrote past its capacity at " << i;

        // At exactly need the call succeeds: the last byte inside is the closing terminator, and
        // the first byte past it is untouched.
        size = need;
        ASSERT_EQ(c.call(buffer.data(), &size, &count), TK_OK) << c.what;
        EXPECT_EQ(size, need) << c.what;
        EXPECT_EQ(count, c.names.size()) << c.what;
        EXPECT_EQ(buffer[need - 1], '\0');
        EXPECT_EQ(buffer[need], '#') << c.what;
        EXPECT_EQ(splitMultiString(buffer.data(), need), c.names) << c.what;
    }
}

// Fixed-size outputs stay inside their size; the label reads the same through
// the device and the application.
TEST_F(MiddlewareContract, ReadsTokenIdentityWithinFixedSizes) {
    // A label other than the default shows that ReadLabel returns what makeToken wrote.
    TokenSpec spec;
    spec.label = "Identity";
    MadeToken token = makeToken(spec);
    TK_HANDLE dev = connect(plug(token, 0));
    TK_HANDLE app = openApp(dev);
    // The application handle must differ from the device handle it was opened from.
    EXPECT_NE(dev, app);

    // Each fixed-size output gets one extra byte filled with a marker. The call may write only up
    // to its fixed length, so the marker must survive.
    uint8_t hw[TK_HWSERIAL_LEN + 1];
    std::memset(hw, 0xEE, sizeof hw);
    ASSERT_EQ(tk().GetHWSerial(dev, hw), TK_OK);
    EXPECT_EQ(hw[TK_HWSERIAL_LEN], 0xEE) << "more than 8 bytes written";

    char serial[TK_TEXT_BUFFER + 1];
    std::memset(serial, '#', sizeof serial);
    ASSERT_EQ(tk().GetSerial(dev, serial), TK_OK);
    // A text result must end with its terminator inside TK_TEXT_BUFFER.
    EXPECT_LT(std::strlen(serial), size_t{TK_TEXT_BUFFER});
    EXPECT_EQ(serial[TK_TEXT_BUFFER], '#');

    uint8_t info[TK_DEVINFO_LEN + 1];
    std::memset(info, 0xEE, sizeof info);
    ASSERT_EQ(tk().GetDevInfo(app, info), TK_OK);
    EXPECT_EQ(info[TK_DEVINFO_LEN], 0xEE);

    // The label is read through both handles and must match the token's label in its text and in
    // the length reported.
    for (TK_HANDLE h : {app, dev}) {
        char label[TK_TEXT_BUFFER + 1];
        std::memset(label, '#', sizeof label);
        uint32_t length = 0;
        ASSERT_EQ(tk().ReadLabel(h, label, &length), TK_OK);
        EXPECT_EQ(std::string(label), token.label);
        EXPECT_EQ(length, token.label.size());
        EXPECT_EQ(label[TK_TEXT_BUFFER], '#');
    }
    uint32_t value = 0;
    EXPECT_EQ(tk().GetDevType(dev, &value), TK_OK);
    uint8_t response[16];
    uint32_t responseLen = sizeof response;
    const uint8_t apdu[] = {0x00, 0xA4, 0x04, 0x00};
    // Transmit must accept a short command and report a response length no larger than the 16-byte
    // buffer.
    EXPECT_EQ(tk().Transmit(dev, apdu, sizeof apdu, response, &responseLen), TK_OK);
    EXPECT_LE(responseLen, sizeof response);
    // tag starts at 7, so the expected 0 can only come from the call.
    uint32_t tag = 7;
    EXPECT_EQ(tk().GetPinChangeTag(dev, &tag), TK_OK);
    EXPECT_EQ(tag, 0u);
}

// Each case passes one bad argument: a null pointer, handle 0, a made-up handle, an unknown name,
// the wrong handle type, or an out-of-range kind or flag. None may return TK_OK, and the same
// connection must still work afterwards.
TEST_F(MiddlewareContract, RejectsBadArgumentsWithoutCrashing) {
    TokenSpec spec;
    spec.certs = {{"C1", TK_KEY_SIGNATURE}};
    std::string reader = plug(makeToken(spec), 0);
    TK_HANDLE dev = connect(reader);
    // The PIN is verified first, so refusals of writes come from the arguments and not from a
    // missing PIN.
    verify(dev);
    const TK_HANDLE bogus = 0xDEADBEEF;
    char text[TK_TEXT_BUFFER];
    uint8_t bytes[64] = {};
    uint32_t u = sizeof text, v = 0;
    uint8_t retries = 0;
    TK_HANDLE h = 0;
    Middleware& m = tk();
    struct Case {
        const char* what;
        std::function<TK_RV()> call;
    } cases[] = {
        {"type null", [&] { return m.GetDevType(dev, nullptr); }},
        {"type handle 0", [&] { return m.GetDevType(0, &v); }},
        {"type bogus", [&] { return m.GetDevType(bogus, &v); }},
        {"hwserial null", [&] { return m.GetHWSerial(dev, nullptr); }},
        {"enum apps null", [&] { return m.EnumApplication(dev, nullptr, &u, &v); }},
        {"enum apps null size", [&] { return m.EnumApplication(dev, text, nullptr, &v); }},
        {"open null name", [&] { return m.OpenApplication(dev, nullptr, &h); }},
        {"open unknown app", [&] { return m.OpenApplication(dev, "NOPE", &h); }},
        {"close device handle", [&] { return m.CloseApplication(dev); }},
        {"close bogus", [&] { return m.CloseApplication(bogus); }},
        {"transmit null", [&] { return m.Transmit(dev, nullptr, 4, bytes, &u); }},
        {"label null", [&] { return m.ReadLabel(dev, nullptr, &u); }},
        {"write label null", [&] { return m.WriteLabel(dev, nullptr); }},
        {"serial null", [&] { return m.GetSerial(dev, nullptr); }},
        {"total null", [&] { return m.GetTotalSize(dev, nullptr); }},
        {"free null", [&] { return m.GetFreeSize(dev, nullptr); }},
        {"readers null", [&] { return m.ListReaders(nullptr, &u, &v); }},
        {"wait null", [&] { return m.WaitForDevEvent(nullptr, &u, &v); }},
        {"state null", [&] { return m.GetDevState(nullptr, &v); }},
        {"connect null", [&] { return m.ConnectDev(reader.c_str(), nullptr); }},
        {"connect unknown", [&] { return m.ConnectDev("Nowhere", &h); }},
        {"disconnect bogus", [&] { return m.DisConnectDev(bogus); }},
        {"containers bogus", [&] { return m.EnumContainer(bogus, text, &u, &v); }},
        {"param null", [&] { return m.GetContainerParam(dev, nullptr, &v); }},
        {"param unknown", [&] { return m.GetContainerParam(dev, "NOPE", &v); }},
        {"delete container unknown", [&] { return m.DeleteContainer(dev, "NOPE"); }},
        {"read cert kind 0", [&] { return m.ReadCert(dev, "C1", 0, nullptr, &v); }},
        {"read cert kind 3", [&] { return m.ReadCert(dev, "C1", 3, nullptr, &v); }},
        {"read cert null length", [&] { return m.ReadCert(dev, "C1", 2, nullptr, nullptr); }},
        {"read cert other kind", [&] { return m.ReadCert(dev, "C1", 1, nullptr, &v); }},
        {"verify null", [&] { return m.VerifyUserPin(dev, nullptr, &retries); }},
        {"change null", [&] { return m.ChangeUserPin(dev, kPin, nullptr, &retries); }},
        {"devinfo null", [&] { return m.GetDevInfo(dev, nullptr); }},
        {"tag null", [&] { return m.GetPinChangeTag(dev, nullptr); }},
        {"delete cert kind 3", [&] { return m.DeleteCert(dev, "C1", 3); }},
        {"delete cert absent", [&] { return m.DeleteCert(dev, "C1", 1); }},
        {"pfx reserved", [&] { return m.WritePfx(dev, "C1", 1, bytes, 4, ""); }},
        {"pfx null data", [&] { return m.WritePfx(dev, "C1", 0, nullptr, 4, ""); }},
        {"pfx null container", [&] { return m.WritePfx(dev, nullptr, 0, bytes, 4, ""); }},
    };
    // Only failure is required here; the exact error code is left to the middleware.
    for (const Case& c : cases)
        EXPECT_NE(c.call(), TK_OK) << c.what;
    // The connection survives all of it, with its certificate.
    EXPECT_EQ(m.GetDevType(dev, &v), TK_OK);
    // C1's certificate is still there: none of the refused deletes or imports touched it.
    EXPECT_EQ(m.ReadCert(dev, "C1", TK_KEY_SIGNATURE, nullptr, &v), TK_OK);
}

TEST_F(MiddlewareContract, HandlesGoStaleWhenTheTokenLeaves) {
    MadeToken token = makeToken();
    std::string reader = plug(token, 0);
    TK_HANDLE dev = connect(reader);
    TK_HANDLE app = openApp(dev);
    // A second connection to the same reader gets its own handle, distinct from both earlier ones.
    TK_HANDLE second = connect(reader);
    EXPECT_NE(dev, second);
    EXPECT_NE(app, second);
    EXPECT_NE(tk().DisConnectDev(app), TK_OK) << "an application handle is no device";

    // A handle counts as stale when a call on it answers TK_ERR_NO_TOKEN or TK_ERR_INVALID_HANDLE;
    // either answer is allowed.
    auto stale = [&](TK_HANDLE h) {
        uint32_t type = 0;
        TK_RV rv = tk().GetDevType(h, &type);
        return rv == TK_ERR_NO_TOKEN || rv == TK_ERR_INVALID_HANDLE;
    };
    // Unplugging invalidates the device handle and the application handle opened from it.
    bench.unplug(0);
    EXPECT_TRUE(stale(dev));
    EXPECT_TRUE(stale(app));
    // The same token plugged again is a new plug-in: old handles stay dead.
    plug(token, 0);
    EXPECT_TRUE(stale(dev));
    EXPECT_TRUE(stale(app));
    // Only a new connection made after the replug works again.
    TK_HANDLE fresh = connect(reader);
    uint32_t type = 0;
    EXPECT_EQ(tk().GetDevType(fresh, &type), TK_OK);

    // Closing and disconnecting let go of the handles.
    TK_HANDLE freshApp = openApp(fresh);
    EXPECT_EQ(tk().CloseApplication(freshApp), TK_OK);
    EXPECT_TRUE(stale(freshApp));
    EXPECT_EQ(tk().DisConnectDev(fresh), TK_OK);
    EXPECT_TRUE(stale(fresh));
    EXPECT_EQ(tk().DisConnectDev(dev), TK_OK) << "a stale connection can still be let go";
}

// A token that allows three wrong PINs in a row.
TEST_F(MiddlewareContract, PinRetriesLockAndReset) {
    TK_HANDLE dev = connect(plug(makeToken(), 0));
    TK_HANDLE app = openApp(dev);
    // full is the bench's retry count for a PIN that is not running low; the steps assume three
    // tries.
    const uint8_t full = bench.fullRetries();
    // Two wrong verifies count down to 2 and then 1, and the right PIN restores full. A
    // ChangeUserPin with a wrong old PIN counts down just like a verify. The third wrong PIN in a
    // row answers TK_ERR_PIN_LOCKED with 0 instead of TK_ERR_PIN_INCORRECT. After that even the
    // right PIN stays locked, whether it is verified or changed.
    struct Step {
        bool change;
        const char* pin;
        TK_RV rv;
        uint8_t retries;
    } steps[] = {
        {false, "00000000", TK_ERR_PIN_INCORRECT, 2},
        {false, "00000000", TK_ERR_PIN_INCORRECT, 1},
        {false, kPin, TK_OK, full},
        {true, "00000000", TK_ERR_PIN_INCORRECT, 2},
        {false, "00000000", TK_ERR_PIN_INCORRECT, 1},
        {false, "00000000", TK_ERR_PIN_LOCKED, 0},
        {false, kPin, TK_ERR_PIN_LOCKED, 0},
        {true, kPin, TK_ERR_PIN_LOCKED, 0},
    };
    int i = 0;
    for (const Step& s : steps) {
        // 99 marks a retries value that the call did not write.
        uint8_t retries = 99;
        // Changes go through the application handle and verifies through the device handle, and
        // both must see the same counter.
        TK_RV rv = s.change ? tk().ChangeUserPin(app, s.pin, "87654321", &retries)
                            : tk().VerifyUserPin(dev, s.pin, &retries);
        EXPECT_EQ(rv, s.rv) << "step " << i;
        EXPECT_EQ(retries, s.retries) << "step " << i;
        ++i;
    }
}

TEST_F(MiddlewareContract, ChangeUserPinReplacesThePin) {
    TK_HANDLE dev = connect(plug(makeToken(), 0));
    TK_HANDLE app = openApp(dev);
    uint8_t retries = 0;
    // The PIN is changed through the application handle. The device handle then sees only the new
    // PIN, and a successful verify brings the counter back to full.
    ASSERT_EQ(tk().ChangeUserPin(app, kPin, "NewPin99", &retries), TK_OK);
    EXPECT_EQ(tk().VerifyUserPin(dev, kPin, &retries), TK_ERR_PIN_INCORRECT);
    EXPECT_EQ(tk().VerifyUserPin(dev, "NewPin99", &retries), TK_OK);
    EXPECT_EQ(retries, bench.fullRetries());
}

// Writes answer "user PIN needed" until the PIN is verified on the same
// connection; a wrong PIN ends the verified state.
TEST_F(MiddlewareContract, WritesNeedAVerifiedPin) {
    // The PKCS#12 file made here serves the import case. The writes run in this order because the
    // delete cert case removes what the import stored.
    std::vector<uint8_t> p12 = makePkcs12(false, "pw");
    Middleware& m = tk();
    struct Write {
        const char* what;
        std::function<TK_RV(TK_HANDLE)> call;
    } writes[] = {
        {"pfx",
         [&](TK_HANDLE d) {
             return m.WritePfx(d, "Imported", 0, p12.data(), static_cast<uint32_t>(p12.size()),
                               "pw");
         }},
        {"delete cert", [&](TK_HANDLE d) { return m.DeleteCert(d, "Imported", TK_KEY_EXCHANGE); }},
        {"delete container", [&](TK_HANDLE d) { return m.DeleteContainer(d, "Kept"); }},
    };
    TokenSpec spec;
    spec.certs = {{"Kept", TK_KEY_EXCHANGE}};
    std::string reader = plug(makeToken(spec), 0);
    TK_HANDLE dev = connect(reader);
    TK_HANDLE other = connect(reader);
    uint8_t retries = 0;
    // Before any verify, WriteLabel must ask for the user PIN.
    EXPECT_EQ(m.WriteLabel(dev, "Renamed"), TK_ERR_NEED_USER_PIN);
    // Every write fails without a verified PIN. Only the import is held to TK_ERR_NEED_USER_PIN,
    // because deleting a certificate that is not there yet may fail for that reason instead.
    for (const Write& w : writes)
        EXPECT_NE(w.call(dev), TK_OK) << w.what;
    EXPECT_EQ(writes[0].call(dev), TK_ERR_NEED_USER_PIN);
    ASSERT_EQ(m.VerifyUserPin(dev, kPin, &retries), TK_OK);
    for (const Write& w : writes) {
        // A PIN verified on dev does not carry over to the second connection, other.
        EXPECT_EQ(w.call(other), TK_ERR_NEED_USER_PIN) << w.what << " on another connection";
        EXPECT_EQ(w.call(dev), TK_OK) << w.what;
    }
    const TK_RV label = m.WriteLabel(dev, "Renamed");
    // When the bench cannot write labels, the refusal must not be a PIN demand, since the PIN is
    // verified at this point.
    if (bench.labelWritable()) {
        EXPECT_EQ(label, TK_OK);
    } else {
        EXPECT_NE(label, TK_OK);
        EXPECT_NE(label, TK_ERR_NEED_USER_PIN);
    }
    EXPECT_EQ(m.VerifyUserPin(dev, "00000000", &retries), TK_ERR_PIN_INCORRECT);
    EXPECT_EQ(writes[0].call(dev), TK_ERR_NEED_USER_PIN) << "a wrong PIN ends the verified state";
}

TEST_F(MiddlewareContract, ReadCertLengthQueryAndBufferSize) {
    TK_HANDLE dev = connect(plug(makeToken(twoCertificates()), 0));
    TK_HANDLE app = openApp(dev);
    struct Case {
        const char* container;
        uint32_t kind;
        uint32_t flags;
    } cases[] = {
        {"SignContainer", TK_KEY_SIGNATURE, TK_CONTAINER_SIGN_CERT | TK_CONTAINER_SIGN_KEY},
        {"ExchangeContainer", TK_KEY_EXCHANGE, TK_CONTAINER_EXCH_CERT | TK_CONTAINER_EXCH_KEY},
    };
    // Each container must report both the certificate flag and the key flag of its kind, read
    // through the application handle.
    for (const Case& c : cases) {
        uint32_t f = 0;
        ASSERT_EQ(tk().GetContainerParam(app, c.container, &f), TK_OK);
        EXPECT_EQ(f, c.flags) << c.container;
        for (TK_HANDLE h : {app, dev}) {
            uint32_t length = 0;
            // A null buffer asks for the length only; any real certificate is expected to be over
            // 100 bytes.
            ASSERT_EQ(tk().ReadCert(h, c.container, c.kind, nullptr, &length), TK_OK);
            ASSERT_GT(length, 100u);
            // One spare 0xEE byte after length shows whether the exact-size read wrote past its
            // end.
            std::vector<uint8_t> cert(length + 1, 0xEE);
            // A capacity of length - 1 must fail with TK_ERR_BUFFER_TOO_SMALL and report the full
            // length back.
            uint32_t small = length - 1;
            EXPECT_EQ(tk().ReadCert(h, c.container, c.kind, cert.data(), &small),
                      TK_ERR_BUFFER_TOO_SMALL);
            EXPECT_EQ(small, length);
            uint32_t exact = length;
            ASSERT_EQ(tk().ReadCert(h, c.container, c.kind, cert.data(), &exact), TK_OK);
            EXPECT_EQ(exact, length);
            EXPECT_EQ(cert[length], 0xEE);
            cert.resize(length);
            EXPECT_TRUE(decodesAsCertificate(cert)) << c.container;
        }
        uint32_t length = 0;
        // Asking this container for kind 3 - c.kind, the one it was not made with, must answer
        // TK_ERR_NOT_FOUND.
        EXPECT_EQ(tk().ReadCert(app, c.container, 3 - c.kind, nullptr, &length), TK_ERR_NOT_FOUND);
    }
}

TEST_F(MiddlewareContract, WritePfxStoresKeyAndCertificate) {
    TK_HANDLE dev = connect(plug(makeToken(), 0));
    verify(dev);
    struct Case {
        bool signatureKey;
        const char* container;
        uint32_t kind;
        uint32_t flags;
    } cases[] = {
        {true, "SignBox", TK_KEY_SIGNATURE, TK_CONTAINER_SIGN_CERT | TK_CONTAINER_SIGN_KEY},
        {false, "ExchBox", TK_KEY_EXCHANGE, TK_CONTAINER_EXCH_CERT | TK_CONTAINER_EXCH_KEY},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> cert;
        // makePkcs12 returns the certificate it packed in cert, so the read-back can be compared
        // byte for byte. Each case pairs signatureKey with the container flags the import must
        // produce.
        std::vector<uint8_t> p12 = makePkcs12(c.signatureKey, "secret", &cert);
        ASSERT_EQ(tk().WritePfx(dev, c.container, 0, p12.data(), static_cast<uint32_t>(p12.size()),
                                "secret"),
                  TK_OK)
            << c.container;
        uint32_t f = 0;
        ASSERT_EQ(tk().GetContainerParam(dev, c.container, &f), TK_OK) << c.container;
        EXPECT_EQ(f, c.flags) << c.container;
        std::vector<uint8_t> back(4096);
        uint32_t length = static_cast<uint32_t>(back.size());
        ASSERT_EQ(tk().ReadCert(dev, c.container, c.kind, back.data(), &length), TK_OK);
        back.resize(length);
        EXPECT_EQ(back, cert) << c.container;
    }
    // The token was made with no certificates, so the two imports are its only containers.
    char names[512];
    uint32_t size = sizeof names, count = 0;
    ASSERT_EQ(tk().EnumContainer(dev, names, &size, &count), TK_OK);
    EXPECT_EQ(sorted(splitMultiString(names, size)),
              (std::vector<std::string>{"ExchBox", "SignBox"}));

    std::vector<uint8_t> p12 = makePkcs12(false, "secret");
    // The first 40 bytes of a valid file must be refused as bad PKCS#12 data, and the whole file
    // with the wrong password as a password error.
    std::vector<uint8_t> garbage(p12.begin(), p12.begin() + 40);
    EXPECT_EQ(tk().WritePfx(dev, "Bad", 0, garbage.data(), static_cast<uint32_t>(garbage.size()),
                            "secret"),
              TK_ERR_PKCS12_DATA);
    EXPECT_EQ(tk().WritePfx(dev, "Bad", 0, p12.data(), static_cast<uint32_t>(p12.size()), "wrong"),
              TK_ERR_PKCS12_PASSWORD);
    uint32_t f = 0;
    EXPECT_EQ(tk().GetContainerParam(dev, "Bad", &f), TK_ERR_NOT_FOUND)
        << "a failed import must not leave a container behind";
}

TEST_F(MiddlewareContract, DeleteCertEmptiesTheKind) {
    TK_HANDLE dev = connect(plug(makeToken(twoCertificates()), 0));
    verify(dev);
    const char* sign = "SignContainer";
    ASSERT_EQ(tk().DeleteCert(dev, sign, TK_KEY_SIGNATURE), TK_OK);
    // f starts at 99 so that a value the call never wrote cannot pass as 0.
    uint32_t f = 99, length = 0;
    const TK_RV param = tk().GetContainerParam(dev, sign, &f);
    // A container left empty reports no flags, or is gone.
    EXPECT_TRUE((param == TK_OK && f == 0) || param == TK_ERR_NOT_FOUND) << std::hex << param;
    EXPECT_EQ(tk().ReadCert(dev, sign, TK_KEY_SIGNATURE, nullptr, &length), TK_ERR_NOT_FOUND);
    // A second delete of the same kind must fail, because nothing of that kind is left.
    EXPECT_NE(tk().DeleteCert(dev, sign, TK_KEY_SIGNATURE), TK_OK);
    // Only a container that survived empty needs to be deleted by hand.
    if (param == TK_OK) {
        ASSERT_EQ(tk().DeleteContainer(dev, sign), TK_OK);
    }
    char names[512];
    uint32_t size = sizeof names, count = 0;
    ASSERT_EQ(tk().EnumContainer(dev, names, &size, &count), TK_OK);
    // Afterwards only the exchange container is listed.
    EXPECT_EQ(splitMultiString(names, size), std::vector<std::string>{"ExchangeContainer"});
}

// Insertions and removals between two waits are kept and reported one per
// wait; a name buffer that is too small keeps the event for the next call.
TEST_F(MiddlewareContract, EventsAreQueued) {
    const std::vector<std::string> readers = bench.readers();
    char names[1024];
    uint32_t size = sizeof names, count = 0;
    ASSERT_EQ(tk().ListReaders(names, &size, &count), TK_OK); // the watch starts here
    MadeToken a = makeToken();
    TokenSpec other;
    other.label = "Second Token";
    MadeToken b = makeToken(other);
    plug(a, 0);
    plug(b, 1);

    // A 4-byte buffer cannot hold the first reader's name. The call must report the name plus its
    // terminator as the need and keep the event for the next wait.
    char tiny[4];
    uint32_t tinySize = sizeof tiny, code = 0;
    EXPECT_EQ(tk().WaitForDevEvent(tiny, &tinySize, &code), TK_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tinySize, readers[0].size() + 1);

    // Both insertions come back in plug order, reader 0 then reader 1, one per wait.
    for (const std::string& reader : {readers[0], readers[1]}) {
        Event got = waitEvent(tk());
        EXPECT_EQ(got.rv, TK_OK);
        EXPECT_EQ(got.code, TK_EVENT_INSERTED);
        EXPECT_EQ(got.reader, reader);
    }
    // A removal that happens after the queue drained arrives as its own event.
    bench.unplug(0);
    Event got = waitEvent(tk());
    EXPECT_EQ(got.rv, TK_OK);
    EXPECT_EQ(got.code, TK_EVENT_REMOVED);
    EXPECT_EQ(got.reader, readers[0]);
}
