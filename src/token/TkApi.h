/*
 * The token middleware contract: the TK_* entries every middleware library
 * exports, their function types, and the status codes the manager tells apart.
 *
 * Plain C so that middlewares can be written in C or C++. Every entry returns a
 * 32-bit status, 0 for success. Handles are opaque 32-bit values (device handles
 * from TK_ConnectDev, application handles from TK_OpenApplication); entries that
 * take "handle" accept either kind. Name lists are multi-strings: a NUL after
 * each name and an empty name at the end. Sizes are capacity in, length out.
 * Text is UTF-8.
 */
#ifndef KX_TOKEN_TKAPI_H
#define KX_TOKEN_TKAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TK_RV;
typedef uint32_t TK_HANDLE;

/* Status codes. */
#define TK_OK 0x00000000u
#define TK_ERR_GENERAL 0x88000001u          /* any failure without a finer code */
#define TK_ERR_INVALID_ARG 0x88000002u      /* null pointer, bad key kind, bad size */
#define TK_ERR_BUFFER_TOO_SMALL 0x88000003u /* the output does not fit; size holds the need */
#define TK_ERR_INVALID_HANDLE 0x88000004u   /* unknown, closed or stale handle */
#define TK_ERR_NO_READER 0x88000005u        /* no reader of that name */
#define TK_ERR_NO_TOKEN 0x88000006u         /* reader empty or token gone */
#define TK_ERR_NOT_FOUND 0x88000007u        /* no such application, container or certificate */
#define TK_ERR_TOKEN_DAMAGED 0x88000009u    /* the token image is not readable */
#define TK_ERR_NOT_SUPPORTED 0x8800000Au    /* no way to do this on the token (label change) */
#define TK_ERR_LABEL_UNREADABLE_1 0x88000035u
#define TK_ERR_LABEL_UNREADABLE_2 0x88000036u
#define TK_ERR_LABEL_UNREADABLE_3 0x88000037u
#define TK_ERR_PIN_LOCKED 0x8800003Eu
#define TK_ERR_PIN_INCORRECT 0x8800003Fu
#define TK_ERR_NEED_USER_PIN 0x88000043u
#define TK_ERR_PKCS12_DATA 0x88000064u
#define TK_ERR_PKCS12_PASSWORD 0x88000065u

/* Events of TK_WaitForDevEvent. */
#define TK_EVENT_INSERTED 1u
#define TK_EVENT_REMOVED 2u

/* TK_GetDevState: a token is present in the reader. */
#define TK_STATE_PRESENT 0x20u

/* Key kinds (TK_ReadCert, the delete and PKCS #12 write entries). */
#define TK_KEY_EXCHANGE 1u
#define TK_KEY_SIGNATURE 2u

/* Container flag word of TK_GetContainerParam. */
#define TK_CONTAINER_SIGN_CERT 0x20000u
#define TK_CONTAINER_EXCH_CERT 0x00002u
#define TK_CONTAINER_SIGN_KEY 0x10000u
#define TK_CONTAINER_EXCH_KEY 0x00001u

/* Fixed sizes of the contract. */
#define TK_HWSERIAL_LEN 8u  /* TK_GetHWSerial writes exactly 8 bytes */
#define TK_TEXT_BUFFER 260u /* label and serial buffers: 259 bytes and a NUL */
#define TK_DEVINFO_LEN 100u /* TK_GetDevInfo block */

/* Entry types, in the order of the function table. */
typedef TK_RV (*PFN_TK_GetDevType)(TK_HANDLE dev, uint32_t* type);
typedef TK_RV (*PFN_TK_GetHWSerial)(TK_HANDLE handle, uint8_t* serial /* >= 8 bytes */);
typedef TK_RV (*PFN_TK_EnumApplication)(TK_HANDLE dev, char* names, uint32_t* size,
                                        uint32_t* count);
typedef TK_RV (*PFN_TK_OpenApplication)(TK_HANDLE dev, const char* name, TK_HANDLE* app);
typedef TK_RV (*PFN_TK_CloseApplication)(TK_HANDLE app);
typedef TK_RV (*PFN_TK_Transmit)(TK_HANDLE dev, const uint8_t* command, uint32_t commandLen,
                                 uint8_t* response, uint32_t* responseLen);
typedef TK_RV (*PFN_TK_ReadLabel)(TK_HANDLE app, char* label /* 260 bytes */, uint32_t* length);
typedef TK_RV (*PFN_TK_WriteLabel)(TK_HANDLE dev, const char* label);
typedef TK_RV (*PFN_TK_GetSerial)(TK_HANDLE dev, char* serial /* 260 bytes */);
typedef TK_RV (*PFN_TK_GetTotalSize)(TK_HANDLE dev, uint32_t* size);
typedef TK_RV (*PFN_TK_GetFreeSize)(TK_HANDLE dev, uint32_t* size);
typedef TK_RV (*PFN_TK_ListReaders)(char* names, uint32_t* size, uint32_t* count);
typedef TK_RV (*PFN_TK_WaitForDevEvent)(char* readerName, uint32_t* size, uint32_t* event);
typedef TK_RV (*PFN_TK_GetDevState)(const char* readerName, uint32_t* state);
typedef TK_RV (*PFN_TK_ConnectDev)(const char* readerName, TK_HANDLE* dev);
typedef TK_RV (*PFN_TK_DisConnectDev)(TK_HANDLE dev);
typedef TK_RV (*PFN_TK_EnumContainer)(TK_HANDLE handle, char* names, uint32_t* size,
                                      uint32_t* count);
typedef TK_RV (*PFN_TK_GetContainerParam)(TK_HANDLE handle, const char* container, uint32_t* flags);
typedef TK_RV (*PFN_TK_DeleteContainer)(TK_HANDLE handle, const char* container);
typedef TK_RV (*PFN_TK_ReadCert)(TK_HANDLE handle, const char* container, uint32_t keyKind,
                                 uint8_t* cert /* null: length query */, uint32_t* length);
typedef TK_RV (*PFN_TK_VerifyUserPin)(TK_HANDLE handle, const char* pin, uint8_t* retriesLeft);
typedef TK_RV (*PFN_TK_ChangeUserPin)(TK_HANDLE handle, const char* oldPin, const char* newPin,
                                      uint8_t* retriesLeft);
typedef TK_RV (*PFN_TK_GetDevInfo)(TK_HANDLE handle, uint8_t* info /* 100 bytes */);
typedef TK_RV (*PFN_TK_GetPinChangeTag)(TK_HANDLE handle, uint32_t* tag);

/*
 * Two operations the certificate page needs beyond the named entries.
 * TK_DeleteCert removes the certificate of one key kind from a container of the
 * connected token. TK_WritePfx parses PKCS #12 bytes with the given password and
 * writes key pair and certificate into the named container (created when
 * missing); `reserved` must be 0.
 */
typedef TK_RV (*PFN_TK_DeleteCert)(TK_HANDLE dev, const char* container, uint32_t keyKind);
typedef TK_RV (*PFN_TK_WritePfx)(TK_HANDLE dev, const char* container, uint32_t reserved,
                                 const uint8_t* pkcs12, uint32_t length, const char* password);

/*
 * Optional extensions, bound by name when a middleware exports them.
 * TKX_GetCertUri gives the RFC 7512 PKCS #11 URI of a container's certificate
 * of one key kind (UTF-8 with its NUL; null uri: length query). TKX_Diagnose
 * describes the middleware's state, one finding per line (returns 0 or a status).
 */
typedef TK_RV (*PFN_TKX_GetCertUri)(TK_HANDLE handle, const char* container, uint32_t keyKind,
                                    char* uri, uint32_t* length);
typedef int (*PFN_TKX_Diagnose)(char* buffer, unsigned int* length);

#ifdef __cplusplus
}
#endif

#endif /* KX_TOKEN_TKAPI_H */
