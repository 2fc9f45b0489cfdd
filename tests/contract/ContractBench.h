// What the middleware contract suite needs from the side of one middleware: a
// way to make tokens and to plug them into its readers. Each test executable of
// the suite defines contractBench() for its middleware.
#ifndef CONTRACT_BENCH_H
#define CONTRACT_BENCH_H

#include <cstdint>
#include <string>
#include <vector>

struct TokenSpec {
    struct Cert {
        std::string container; // the container's name as the middleware lists it
        uint32_t kind;         // TK_KEY_SIGNATURE or TK_KEY_EXCHANGE
        bool withKey = true;
    };
    std::string label = "Contract Token";
    std::string pin = "12345678";
    std::vector<Cert> certs;
};

struct MadeToken {
    std::string id;    // what plug() takes
    std::string label; // the label the middleware reads back
};

class ContractBench {
public:
    virtual ~ContractBench() = default;
    // The library under test.
    virtual std::string library() = 0;
    // Every case gets a fresh folder; the bench keeps its files there.
    virtual void setUp(const std::string& dir) = 0;
    virtual void tearDown() {}
    virtual MadeToken makeToken(const TokenSpec& spec) = 0;
    // Plugs the token into reader `index` (0-based) and returns the reader's name.
    virtual std::string plug(const MadeToken& token, int index) = 0;
    virtual void unplug(int index) = 0;
    virtual std::vector<std::string> readers() = 0;
    // Retries a token reports while its PIN is not running low.
    virtual uint8_t fullRetries() = 0;
    // Whether TK_WriteLabel can succeed after the PIN was verified.
    virtual bool labelWritable() = 0;
    // The name of the one application a token made by makeToken() holds.
    virtual std::string application() = 0;
};

ContractBench& contractBench();

#endif
