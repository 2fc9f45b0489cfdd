// The containers of a PKCS #11 token.
#include "ContainerList.h"

#include "P11Util.h"
#include "TkApi.h"

#include <openssl/asn1t.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace tkp11 {

namespace {

// Longest attribute value read: certificates of a few kilobytes, labels and ids
// far less. A module claiming more is broken; no buffer of that size is made.
constexpr CK_ULONG kAttributeMax = 1u << 20;
// Most objects read from a token; a search that goes on beyond it (a module
// that keeps answering full batches) is cut off there.
constexpr size_t kObjectsMax = 3 * 16384;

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

namespace {

// A certificate read only as far as its extensions: the other fields of the
// signed part stay encoded values. OpenSSL 3 builds the public key of every
// certificate d2i_X509 decodes, which the kind does not need and which costs
// more than the rest of a reading.
struct KindTbs {
    ASN1_TYPE* version;
    ASN1_TYPE* serialNumber;
    ASN1_TYPE* signature;
    ASN1_TYPE* issuer;
    ASN1_TYPE* validity;
    ASN1_TYPE* subject;
    ASN1_TYPE* key;
    ASN1_BIT_STRING* issuerUid;
    ASN1_BIT_STRING* subjectUid;
    STACK_OF(X509_EXTENSION) * extensions;
};

struct KindCert {
    KindTbs* info;
    ASN1_TYPE* signatureAlgorithm;
    ASN1_TYPE* signature;
};

// clang-format off
ASN1_SEQUENCE(KindTbs) = {
    ASN1_EXP_OPT(KindTbs, version, ASN1_ANY, 0),
    ASN1_SIMPLE(KindTbs, serialNumber, ASN1_ANY),
    ASN1_SIMPLE(KindTbs, signature, ASN1_ANY),
    ASN1_SIMPLE(KindTbs, issuer, ASN1_ANY),
    ASN1_SIMPLE(KindTbs, validity, ASN1_ANY),
    ASN1_SIMPLE(KindTbs, subject, ASN1_ANY),
    ASN1_SIMPLE(KindTbs, key, ASN1_ANY),
    ASN1_IMP_OPT(KindTbs, issuerUid, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(KindTbs, subjectUid, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(KindTbs, extensions, X509_EXTENSION, 3)
} ASN1_SEQUENCE_END(KindTbs)

ASN1_SEQUENCE(KindCert) = {
    ASN1_SIMPLE(KindCert, info, KindTbs),
    ASN1_SIMPLE(KindCert, signatureAlgorithm, ASN1_ANY),
    ASN1_SIMPLE(KindCert, signature, ASN1_ANY)
} ASN1_SEQUENCE_END(KindCert)
// clang-format on

} // namespace

uint32_t certificateKind(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    ASN1_VALUE* value =
        ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_rptr(KindCert));
    if (value == nullptr)
        return TK_KEY_EXCHANGE;
    const KindCert* cert = reinterpret_cast<const KindCert*>(value);
    int critical = 0;
    // Absent, repeated or undecodable: no usage to go by.
    ASN1_BIT_STRING* usage = static_cast<ASN1_BIT_STRING*>(
        X509V3_get_d2i(cert->info->extensions, NID_key_usage, &critical, nullptr));
    ASN1_item_free(value, ASN1_ITEM_rptr(KindCert));
    if (usage == nullptr)
        return TK_KEY_EXCHANGE;
    const uint8_t first = usage->length > 0 ? usage->data[0] : 0;
    ASN1_BIT_STRING_free(usage);
    // The first byte's two high bits: digital signature, non-repudiation.
    return (first & 0xC0) != 0 ? TK_KEY_SIGNATURE : TK_KEY_EXCHANGE;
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

// Every object the session sees, in one search: object stores such as SoftHSM2's
// look at each object of the token whenever a search starts.
bool findAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, std::vector<CK_OBJECT_HANDLE>& out,
             CK_RV& rv) {
    out.clear();
    rv = f->C_FindObjectsInit(session, nullptr, 0);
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
            logLine("more than %zu objects; the rest are not read", kObjectsMax);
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

// What the containers take from one certificate or key object.
struct ObjectRead {
    CK_OBJECT_HANDLE handle = 0;
    CK_OBJECT_CLASS cls = 0;
    bool hasValue = false; // a certificate's CKA_VALUE
    std::vector<uint8_t> value;
    std::vector<uint8_t> label;
    std::vector<uint8_t> id;
    bool decrypts = false;
};

// The attributes asked of every object at once, each with room for what such
// values take on tokens: most objects are read in one call.
enum ObjectField : size_t { kClass, kValue, kLabel, kId, kDecrypt, kObjectTypeCount };
const CK_ATTRIBUTE_TYPE kObjectTypes[] = {CKA_CLASS, CKA_VALUE, CKA_LABEL, CKA_ID, CKA_DECRYPT};
const CK_ULONG kObjectRoom[] = {sizeof(CK_OBJECT_CLASS), 16384, 1024, 1024, sizeof(CK_BBOOL)};

bool wantedClass(CK_OBJECT_CLASS cls) {
    return cls == CKO_CERTIFICATE || cls == CKO_PRIVATE_KEY || cls == CKO_PUBLIC_KEY;
}

// Reads one object. False with `rv` set when the module failed; true with the
// class 0 (none of ours) for an object the containers do not use.
bool readObject(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE o,
                std::vector<uint8_t> (&room)[kObjectTypeCount], ObjectRead& out, CK_RV& rv) {
    out = ObjectRead();
    out.handle = o;
    CK_ATTRIBUTE all[kObjectTypeCount];
    for (size_t i = 0; i < kObjectTypeCount; ++i) {
        room[i].resize(kObjectRoom[i]);
        all[i] = {kObjectTypes[i], room[i].data(), kObjectRoom[i]};
    }
    // What a module that skips an attribute leaves behind is no class (asked
    // again below) and no decrypt flag, rather than the last object's.
    constexpr CK_OBJECT_CLASS kNoClass = ~CK_OBJECT_CLASS(0);
    std::memcpy(room[kClass].data(), &kNoClass, sizeof kNoClass);
    room[kDecrypt][0] = 0;
    rv = f->C_GetAttributeValue(session, o, all, kObjectTypeCount);
    // Invalid or sensitive attributes come back unavailable, the others read.
    const bool partly = rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE;
    auto has = [&](size_t i) { return all[i].ulValueLen != CK_UNAVAILABLE_INFORMATION; };
    auto bytes = [&](size_t i) {
        return std::vector<uint8_t>(room[i].begin(), room[i].begin() + all[i].ulValueLen);
    };
    bool whole = (rv == CKR_OK || partly) && all[kClass].ulValueLen == sizeof(CK_OBJECT_CLASS) &&
                 std::memcmp(room[kClass].data(), &kNoClass, sizeof kNoClass) != 0;
    if (whole) {
        std::memcpy(&out.cls, room[kClass].data(), sizeof out.cls);
        if (!wantedClass(out.cls)) {
            out.cls = 0;
            return true;
        }
        // What the class needs: a certificate its value, label and id, a key its
        // label, id and decrypt flag. A module names one of its errors only: after
        // an invalid or sensitive attribute, one that came back unavailable may
        // have been longer than its room, and one that fills its room exactly may
        // have been skipped without a mark. Such objects are read again below; the
        // decrypt flag has one length and is left false when skipped.
        const bool cert = out.cls == CKO_CERTIFICATE;
        for (size_t i = kValue; whole && i < kObjectTypeCount; ++i) {
            if (i == (cert ? kDecrypt : kValue))
                continue;
            const CK_ULONG length = all[i].ulValueLen;
            if (!partly || i == kDecrypt)
                whole = !has(i) || length <= kObjectRoom[i];
            else
                whole = has(i) && length < kObjectRoom[i];
        }
    }
    if (whole) {
        // Only what the class needs was checked above.
        if (out.cls == CKO_CERTIFICATE) {
            out.hasValue = has(kValue);
            if (out.hasValue)
                out.value = bytes(kValue);
        } else {
            out.decrypts = has(kDecrypt) && all[kDecrypt].ulValueLen > 0 && room[kDecrypt][0] != 0;
        }
        if (has(kLabel))
            out.label = bytes(kLabel);
        if (has(kId))
            out.id = bytes(kId);
        return true;
    }
    // A value longer than its room, or a module that answers a list otherwise:
    // the class, then what that class needs, each length asked before its value.
    std::vector<uint8_t> cls;
    if (!readAttribute(f, session, o, CKA_CLASS, cls, rv) || cls.size() != sizeof out.cls)
        return rv == CKR_OK;
    std::memcpy(&out.cls, cls.data(), sizeof out.cls);
    if (!wantedClass(out.cls)) {
        out.cls = 0;
        return true;
    }
    std::vector<std::vector<uint8_t>> values;
    std::vector<bool> present;
    if (out.cls == CKO_CERTIFICATE) {
        if (!readAttributes(f, session, o, {CKA_VALUE, CKA_LABEL, CKA_ID}, values, present, rv))
            return false;
        out.hasValue = present[0];
        out.value = std::move(values[0]);
        out.label = std::move(values[1]);
        out.id = std::move(values[2]);
        return true;
    }
    if (!readAttributes(f, session, o, {CKA_ID, CKA_DECRYPT, CKA_LABEL}, values, present, rv))
        return false;
    out.id = std::move(values[0]);
    out.decrypts = present[1] && !values[1].empty() && values[1][0];
    out.label = std::move(values[2]);
    return true;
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
    if (!findAll(f, session, objects, rv))
        return false;
    // Certificates first, then private keys, then public keys, each in handle
    // order: a container is named by its certificate's label before its keys'.
    std::vector<ObjectRead> certs, privateKeys, publicKeys;
    std::vector<uint8_t> room[kObjectTypeCount];
    for (CK_OBJECT_HANDLE o : objects) {
        ObjectRead read;
        if (!readObject(f, session, o, room, read, rv))
            return false;
        if (read.cls == CKO_CERTIFICATE)
            certs.push_back(std::move(read));
        else if (read.cls == CKO_PRIVATE_KEY)
            privateKeys.push_back(std::move(read));
        else if (read.cls == CKO_PUBLIC_KEY)
            publicKeys.push_back(std::move(read));
    }

    for (ObjectRead& o : certs) {
        if (!o.hasValue)
            continue; // not an X.509 certificate with a value
        const std::vector<uint8_t>& der = o.value;
        const std::string label = validUtf8(std::string(o.label.begin(), o.label.end()));
        const std::vector<uint8_t>& id = o.id;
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
        c->cert[kind] = o.handle;
        c->certDer[kind] = std::move(o.value);
        c->certLabel[kind] = std::move(o.label);
        if (c->label.empty())
            c->label = label;
    }

    const bool anyKey = !privateKeys.empty() || !publicKeys.empty();
    for (const std::vector<ObjectRead>* keys : {&privateKeys, &publicKeys}) {
        for (const ObjectRead& o : *keys) {
            if (o.id.empty())
                continue; // a key without id belongs to no certificate
            Container& c = containerOf(o.id);
            c.keys.push_back(o.handle);
            (o.cls == CKO_PRIVATE_KEY ? c.privateKey : c.publicKey) = true;
            if (o.decrypts)
                c.keyDecrypts = true;
            if (c.label.empty())
                c.label = validUtf8(std::string(o.label.begin(), o.label.end()));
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
