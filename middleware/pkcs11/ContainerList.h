// The containers of a PKCS #11 token: the distinct CKA_ID values of its
// certificates and keys. A container is named by the label of its certificate
// (else of its key, else the hex id); a certificate without CKA_ID is a
// container of its own. The kind of a certificate comes from its key usage:
// digital signature or non-repudiation give the signature kind, anything else
// the exchange kind.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tkp11 {

struct Container {
    std::string name;
    std::vector<uint8_t> id;              // empty: a certificate without CKA_ID
    std::string label;                    // the CKA_LABEL the name came from, if any
    std::string fallback;                 // name part of a certificate without CKA_ID
    CK_OBJECT_HANDLE cert[3] = {0, 0, 0}; // by key kind (1 exchange, 2 signature)
    std::vector<uint8_t> certDer[3];
    std::vector<uint8_t> certLabel[3];  // each certificate's own CKA_LABEL, as stored
    std::vector<CK_OBJECT_HANDLE> keys; // private and public keys of the id
    bool privateKey = false;
    bool publicKey = false;
    bool keyDecrypts = false;
    // No key object of the token can be seen before login, so the key of this
    // certificate's CKA_ID is taken to be there, hidden (see readContainers).
    bool keyHidden = false;

    uint32_t flags() const;
};

// Reads every certificate and key object the session sees. False with the
// module's status when a read failed (the token left, for example). A session
// not logged in that sees no key object at all (private keys are private
// objects, and the token keeps no public keys) cannot tell a missing key from
// a hidden one: a certificate with a CKA_ID is then taken to have its key.
bool readContainers(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                    std::vector<Container>& containers, CK_RV& rv);

// The kind (1 exchange, 2 signature) of a DER certificate by its key usage.
uint32_t certificateKind(const std::vector<uint8_t>& der);

// One attribute's bytes; false when the object has none, or when the module
// claims a length beyond a megabyte or beyond the buffer it was given (logged).
bool readAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, std::vector<uint8_t>& value, CK_RV& rv);

// Several attributes of one object, in two calls for all of them where the module
// answers so (else one attribute at a time): `present[i]` false when the object
// has no `types[i]`. False only with `rv` set to the module's error.
bool readAttributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    const std::vector<CK_ATTRIBUTE_TYPE>& types,
                    std::vector<std::vector<uint8_t>>& values, std::vector<bool>& present,
                    CK_RV& rv);

} // namespace tkp11
