// The containers of a PKCS #11 token.
#include "ContainerList.h"

#include "P11Util.h"
#include "TkApi.h"

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>

namespace tkp11 {

namespace {

// Longest attribute value read: certificates of a few kilobytes, labels and ids
// far less. A module claiming more is broken; no buffer of that size is made.
constexpr CK_ULONG kAttributeMax = 1u << 20;
// Most objects of one class read from a token; a search that goes on beyond
// it (a module that keeps answering full batches) is cut off there.
constexpr size_t kObjectsMax = 16384;

} // namespace

uint32_t Container::flags() const {
    uint32_t f = 0;
    const bool key = privateKey || publicKey || keyHidden;
    if (!cert[TK_KEY_SIGNATURE] && !cert[TK_KEY_EXCHANGE]) {
        if (key)
            f |= keyDecrypts ? TK_CONTAINER_EXCH_KEY : TK_CONTAINER_SIGN_KEY;
        return f;
    }
    if (cert[TK_KEY_SIGNATURE])
        f |= TK_CONTAINER_SIGN_CERT | (key ? TK_CONTAINER_SIGN_KEY : 0);
    if (cert[TK_KEY_EXCHANGE])
        f |= TK_CONTAINER_EXCH_CERT | (key ? TK_CONTAINER_EXCH_KEY : 0);
    return f;
}

uint32_t certificateKind(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr)
        return TK_KEY_EXCHANGE;
    const uint32_t usage = X509_get_key_usage(x);
    X509_free(x);
    if (usage != UINT32_MAX && (usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0)
        return TK_KEY_SIGNATURE;
    return TK_KEY_EXCHANGE;
}

bool readAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, std::vector<uint8_t>& value, CK_RV& rv) {
    value.clear();
    CK_ATTRIBUTE a = {type, nullptr, 0};
    rv = f->C_GetAttributeValue(session, object, &a, 1);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE) {
        rv = CKR_OK;
        return false;
    }
    if (rv != CKR_OK)
        return false;
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    if (a.ulValueLen > kAttributeMax) {
        logLine("attribute 0x%lx of object %lu claims %lu bytes; more than %lu are not read", type,
                object, a.ulValueLen, kAttributeMax);
        return false;
    }
    value.resize(a.ulValueLen);
    a.pValue = value.data();
    rv = f->C_GetAttributeValue(session, object, &a, 1);
    if (rv != CKR_OK) {
        value.clear();
        return false;
    }
    if (a.ulValueLen > value.size()) {
        // Claimed more than the buffer it was given: what it holds is not the value.
        logLine("attribute 0x%lx of object %lu: the module claims %lu bytes in room for %zu", type,
                object, a.ulValueLen, value.size());
        value.clear();
        return false;
    }
    value.resize(a.ulValueLen);
    return true;
}

bool readAttributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    const std::vector<CK_ATTRIBUTE_TYPE>& types,
                    std::vector<std::vector<uint8_t>>& values, std::vector<bool>& present,
                    CK_RV& rv) {
    const size_t n = types.size();
    values.assign(n, {});
    present.assign(n, false);
    // Object stores such as SoftHSM2's check the object's file on every call:
    // one call for the lengths and one for the values, whatever their number.
    std::vector<CK_ATTRIBUTE> lengths(n);
    for (size_t i = 0; i < n; ++i)
        lengths[i] = {types[i], nullptr, 0};
    rv = f->C_GetAttributeValue(session, object, lengths.data(), static_cast<CK_ULONG>(n));
    bool together =
        rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE;
    std::vector<CK_ATTRIBUTE> wanted;
    std::vector<size_t> index;
    for (size_t i = 0; together && i < n; ++i) {
        // A claim beyond the longest value read is logged and refused one attribute
        // at a time, below.
        if (lengths[i].ulValueLen != CK_UNAVAILABLE_INFORMATION &&
            lengths[i].ulValueLen > kAttributeMax)
            together = false;
    }
    if (together) {
        for (size_t i = 0; i < n; ++i) {
            if (lengths[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
                continue;
            values[i].resize(lengths[i].ulValueLen);
            wanted.push_back({types[i], values[i].data(), lengths[i].ulValueLen});
            index.push_back(i);
        }
        rv = wanted.empty() ? CKR_OK
                            : f->C_GetAttributeValue(session, object, wanted.data(),
                                                     static_cast<CK_ULONG>(wanted.size()));
        together = rv == CKR_OK;
        // A value claimed longer than its buffer is not the value.
        for (size_t k = 0; together && k < wanted.size(); ++k)
            together = wanted[k].ulValueLen <= values[index[k]].size();
    }
    if (together) {
        for (size_t k = 0; k < wanted.size(); ++k) {
            values[index[k]].resize(wanted[k].ulValueLen);
            present[index[k]] = true;
        }
        return true;
    }
    // A module that answers a list of attributes otherwise than the standard says,
    // claims too much, or whose object changed between the calls: one attribute
    // at a time, with the checks of a single read.
    for (size_t i = 0; i < n; ++i) {
        present[i] = readAttribute(f, session, object, types[i], values[i], rv);
        if (rv != CKR_OK)
            return false;
    }
    return true;
}

namespace {

bool findAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
             std::vector<CK_OBJECT_HANDLE>& out, CK_RV& rv) {
    out.clear();
    CK_ATTRIBUTE match = {CKA_CLASS, &cls, sizeof cls};
    rv = f->C_FindObjectsInit(session, &match, 1);
    if (rv != CKR_OK)
        return false;
    constexpr CK_ULONG kBatch = 64;
    CK_OBJECT_HANDLE batch[kBatch];
    CK_ULONG n = 0;
    do {
        rv = f->C_FindObjects(session, batch, kBatch, &n);
        if (rv != CKR_OK)
            break;
        if (n > kBatch) {
            // Only the room was written, whatever the module says.
            logLine("C_FindObjects reported %lu objects in room for %lu", n, kBatch);
            n = kBatch;
        }
        out.insert(out.end(), batch, batch + n);
        if (out.size() >= kObjectsMax) {
            logLine("more than %zu objects of class 0x%lx; the rest are not read", kObjectsMax,
                    cls);
            break;
        }
    } while (n == kBatch);
    const CK_RV finalRv = f->C_FindObjectsFinal(session);
    if (rv == CKR_OK)
        rv = finalRv;
    std::sort(out.begin(), out.end());
    return rv == CKR_OK;
}

// Whether the session runs as the user (or security officer): private objects show.
bool loggedIn(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_RV& rv) {
    CK_SESSION_INFO info = {};
    rv = f->C_GetSessionInfo(session, &info);
    return rv == CKR_OK &&
           (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ||
            info.state == CKS_RW_SO_FUNCTIONS);
}

} // namespace

bool readContainers(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                    std::vector<Container>& containers, CK_RV& rv) {
    containers.clear();
    // Keyed by the id's bytes as a string: GCC 12 warns, wrongly, about the
    // comparison of byte vectors in a release build.
    std::map<std::string, size_t> byId;
    auto containerOf = [&](const std::vector<uint8_t>& id) -> Container& {
        const std::string key(id.begin(), id.end());
        auto it = byId.find(key);
        if (it != byId.end())
            return containers[it->second];
        byId[key] = containers.size();
        containers.emplace_back();
        containers.back().id = id;
        return containers.back();
    };

    std::vector<CK_OBJECT_HANDLE> objects;
    if (!findAll(f, session, CKO_CERTIFICATE, objects, rv))
        return false;
    std::vector<std::vector<uint8_t>> values;
    std::vector<bool> present;
    for (CK_OBJECT_HANDLE o : objects) {
        if (!readAttributes(f, session, o, {CKA_VALUE, CKA_LABEL, CKA_ID}, values, present, rv))
            return false;
        if (!present[0])
            continue; // not an X.509 certificate with a value
        const std::vector<uint8_t>& der = values[0];
        const std::string label = validUtf8(std::string(values[1].begin(), values[1].end()));
        const std::vector<uint8_t>& id = values[2];
        const uint32_t kind = certificateKind(der);
        Container* c = nullptr;
        if (!id.empty()) {
            c = &containerOf(id);
            if (c->cert[kind] != 0) {
                // A second certificate of the same kind under one id: shown as a
                // container of its own so that it stays reachable.
                logLine("two certificates of one kind share CKA_ID %s; the second stands alone",
                        hexText(id.data(), id.size()).c_str());
                c = nullptr;
            }
        }
        if (c == nullptr) {
            containers.emplace_back();
            c = &containers.back();
            uint8_t digest[SHA_DIGEST_LENGTH];
            SHA1(der.data(), der.size(), digest);
            c->fallback = "cert-" + hexText(digest, 8);
        }
        c->cert[kind] = o;
        c->certDer[kind] = der;
        if (c->label.empty())
            c->label = label;
    }

    bool anyKey = false;
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        if (!findAll(f, session, cls, objects, rv))
            return false;
        anyKey = anyKey || !objects.empty();
        for (CK_OBJECT_HANDLE o : objects) {
            if (!readAttributes(f, session, o, {CKA_ID, CKA_DECRYPT, CKA_LABEL}, values, present,
                                rv))
                return false;
            const std::vector<uint8_t>& id = values[0];
            if (id.empty())
                continue; // a key without id belongs to no certificate
            Container& c = containerOf(id);
            c.keys.push_back(o);
            (cls == CKO_PRIVATE_KEY ? c.privateKey : c.publicKey) = true;
            if (present[1] && !values[1].empty() && values[1][0])
                c.keyDecrypts = true;
            if (c.label.empty())
                c.label = validUtf8(std::string(values[2].begin(), values[2].end()));
        }
    }

    // Before login a token that shows no key at all may hide every private key:
    // PKCS #11 ties a certificate to its key by CKA_ID, so a certificate with one
    // is taken to have its key until a login shows what is there.
    if (!anyKey && !loggedIn(f, session, rv)) {
        if (rv != CKR_OK)
            return false;
        for (Container& c : containers)
            c.keyHidden = !c.id.empty();
    }

    // Names: the label, else the hex id; a name two containers would share gets
    // the hex id appended.
    std::map<std::string, int> uses;
    for (Container& c : containers) {
        if (!c.label.empty())
            c.name = c.label;
        else
            c.name = c.id.empty() ? c.fallback : hexText(c.id.data(), c.id.size());
        ++uses[c.name];
    }
    for (Container& c : containers) {
        if (uses[c.name] > 1)
            c.name += " [" + (c.id.empty() ? c.fallback : hexText(c.id.data(), c.id.size())) + "]";
    }
    std::sort(containers.begin(), containers.end(),
              [](const Container& a, const Container& b) { return a.name < b.name; });
    rv = CKR_OK;
    return true;
}

} // namespace tkp11
