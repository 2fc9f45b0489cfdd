#!/usr/bin/env bash
# Makes SoftHSM2 tokens for the PKCS #11 middleware's tests, inside one folder.
#   softhsm_tokens.sh init DIR                     -> DIR/softhsm2.conf, DIR/tokens/
#   softhsm_tokens.sh token DIR LABEL PIN          -> an initialised token
#   softhsm_tokens.sh cert DIR LABEL PIN OBJLABEL ID USAGE [nokey|nopub|nolabel|noid] [BITS]
#        a certificate made with openssl (key usage USAGE, e.g. digitalSignature or
#        keyEncipherment) and its private key, loaded with pkcs11-tool under CKA_ID ID
#        (hex) with its public key; "nokey" loads the certificate alone, "nopub" leaves the
#        public key out (the private key is a private object: hidden until login),
#        "noid" loads the certificate alone without CKA_ID.
#        (pkcs11-tool writes objects of at most 5000 bytes.)
#   softhsm_tokens.sh delete DIR LABEL PIN ID
#        destroys the certificate of CKA_ID ID (hex) and its keys, as another program would
# SOFTHSM2_CONF must not be relied upon by the caller: every command sets it.
set -euo pipefail
module=/usr/lib/softhsm/libsofthsm2.so
cmd=$1
dir=$2
export SOFTHSM2_CONF="$dir/softhsm2.conf"
case "$cmd" in
init)
    mkdir -p "$dir/tokens"
    printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' \
        "$dir" >"$SOFTHSM2_CONF"
    ;;
token)
    softhsm2-util --init-token --free --label "$3" --pin "$4" --so-pin 87654321 >/dev/null
    ;;
cert)
    label=$3 pin=$4 objlabel=$5 id=$6 usage=$7 mode=${8:-} bits=${9:-2048}
    work=$(mktemp -d "$dir/cert.XXXXXX")
    ext=(-addext "keyUsage=critical,$usage")
    openssl req -x509 -newkey "rsa:$bits" -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
        -subj "/CN=$objlabel" -days 30 "${ext[@]}" 2>/dev/null
    openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der"
    openssl pkey -in "$work/key.pem" -outform DER -out "$work/key.der"
    openssl pkey -in "$work/key.pem" -pubout -outform DER -out "$work/pub.der"
    args=(--module "$module" --token-label "$label" --login --pin "$pin")
    idargs=(--id "$id")
    [ "$mode" = noid ] && idargs=()
    labelargs=(--label "$objlabel")
    [ "$mode" = nolabel ] && labelargs=()
    pkcs11-tool "${args[@]}" --write-object "$work/cert.der" --type cert "${idargs[@]}" \
        "${labelargs[@]}" >/dev/null 2>&1
    if [ "$mode" != nokey ] && [ "$mode" != noid ]; then
        pkcs11-tool "${args[@]}" --write-object "$work/key.der" --type privkey "${idargs[@]}" \
            "${labelargs[@]}" >/dev/null 2>&1
        if [ "$mode" != nopub ]; then
            pkcs11-tool "${args[@]}" --write-object "$work/pub.der" --type pubkey \
                "${idargs[@]}" "${labelargs[@]}" >/dev/null 2>&1
        fi
    fi
    rm -rf "$work"
    ;;
delete)
    label=$3 pin=$4 id=$5
    args=(--module "$module" --token-label "$label" --login --pin "$pin" --id "$id")
    pkcs11-tool "${args[@]}" --delete-object --type cert >/dev/null 2>&1
    # A certificate loaded alone has no keys to destroy.
    for type in privkey pubkey; do
        pkcs11-tool "${args[@]}" --delete-object --type "$type" >/dev/null 2>&1 || true
    done
    ;;
*)
    echo "unknown command $cmd" >&2
    exit 2
    ;;
esac
