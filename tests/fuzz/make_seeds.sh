#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into OUT/<target>/: certificates
# (the committed fixtures and a few made here with OpenSSL), the texts of the
# string tables, bus messages of each argument kind, and token images made by
# tksim, PKCS #12 files made with OpenSSL behind their passwords, and answers of
# a PKCS #11 module. Usage: make_seeds.sh BIN_DIR OUT_DIR
set -euo pipefail
bin=$1
out=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -rf "$out"
mkdir -p "$out"/{fuzz_cert,fuzz_texts,fuzz_bus,fuzz_token_bytes,fuzz_token_contents,fuzz_pfx,fuzz_p11}

# Certificates: every committed fixture, and some with names and extensions
# the fixtures do not have.
cp "$root"/tests/fixtures/certs/*.der "$out/fuzz_cert/"
n=0
for subj in "/CN=Üñïçødé 名前/O=Org/OU=Unit/C=KR/ST=Seoul/L=Gangnam/emailAddress=a@b.example" \
            "/O=Only Organisation" "/emailAddress=only@mail.example" "/C=CN"; do
    n=$((n + 1))
    openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/k$n.pem" -subj "$subj" -utf8 \
        -days 30 -addext "subjectAltName=email:alt@x.example,DNS:x.example" \
        -addext "keyUsage=digitalSignature,keyEncipherment" \
        -outform DER -out "$out/fuzz_cert/made$n.der" 2>/dev/null
done
openssl ecparam -name prime256v1 -genkey -noout -out "$work/ec.pem" 2>/dev/null
openssl req -x509 -key "$work/ec.pem" -subj "/CN=ec" -days 1 -outform DER \
    -out "$out/fuzz_cert/ec.der" 2>/dev/null

# Table texts, one per file, and a few format strings the formatter must cope with.
i=0
for table in "$root"/resources/strings/*.json; do
    sed -n 's/^ *"[0-9]*": *"\(.*\)",\{0,1\}$/\1/p' "$table" | head -400 | while IFS= read -r line; do
        i=$((i + 1))
        printf '%s' "$line" > "$out/fuzz_texts/$(basename "$table" .json)-$i"
    done
done
printf '%s' '%d %5.3x %-08u %% %s %n %c %lld %*d' > "$out/fuzz_texts/formats"
printf '%s' '123456789012345678901234567890' > "$out/fuzz_texts/number"

# Bus messages: the input picks argument count and kinds; a few shapes.
printf '\x03\x00\x01KxFuzzMessage\x07\x04\x00\x00\x00\x06\x00\x00\x00\x00\x00\x00\x00\x00' \
    > "$out/fuzz_bus/three"
printf '\x01\x00\x00' > "$out/fuzz_bus/name-only"
printf '\x06\x0c\x0c\x0c\x0a\x0b\x08' > "$out/fuzz_bus/nested"

# Token images: fresh and demo images, a damaged one, nothing at all.
"$bin/tksim" create "$work/plain.tok" --label "Seed" >/dev/null
"$bin/tksim" demo "$work/demo.tok" >/dev/null
cp "$work/plain.tok" "$out/fuzz_token_bytes/plain"
cp "$work/demo.tok" "$out/fuzz_token_bytes/demo"
head -c 2048 "$work/demo.tok" > "$out/fuzz_token_bytes/truncated"
: > "$out/fuzz_token_bytes/empty"
head -c 600 /dev/urandom > "$out/fuzz_token_contents/random1"
head -c 3000 /dev/urandom > "$out/fuzz_token_contents/random2"
printf 'x' > "$out/fuzz_token_contents/tiny"

# PKCS #12 files: a length byte, the password, the file. Signature and exchange
# keys, RSA and EC, an older cipher, a chain, an empty password, a wrong one, a
# certificate without its key.
pfx_seed() { # name password openssl-pkcs12-arguments...
    local name=$1 password=$2
    shift 2
    openssl pkcs12 -export -passout "pass:$password" "$@" -out "$work/$name.p12" 2>/dev/null
    local bytes
    bytes=$(printf '%s' "$password" | wc -c)
    { printf "\\$(printf '%03o' "$bytes")"; printf '%s' "$password"; cat "$work/$name.p12"; } \
        > "$out/fuzz_pfx/$name"
}
# The import skips self-signed certificates: the keys' certificates come from a CA.
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/ca.key" -subj "/CN=pfx seed CA" \
    -days 30 -out "$work/ca.crt" 2>/dev/null
issue() { # key subject certificate
    openssl req -new -key "$1" -subj "$2" -out "$work/req.csr" 2>/dev/null
    openssl x509 -req -in "$work/req.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
        -CAcreateserial -days 30 -out "$3" 2>/dev/null
}
openssl genrsa -out "$work/p.key" 1024 2>/dev/null
issue "$work/p.key" "/CN=pfx seed" "$work/p.crt"
issue "$work/ec.pem" "/CN=pfx ec seed" "$work/ec.crt"
pfx_seed exchange "secret" -inkey "$work/p.key" -in "$work/p.crt"
pfx_seed signature "secret" -inkey "$work/p.key" -in "$work/p.crt" -keysig
pfx_seed ec "pässwörd" -inkey "$work/ec.pem" -in "$work/ec.crt"
pfx_seed legacy "secret" -inkey "$work/p.key" -in "$work/p.crt" -legacy
pfx_seed chain "secret" -inkey "$work/p.key" -in "$work/p.crt" -certfile "$work/ca.crt"
pfx_seed empty "" -inkey "$work/p.key" -in "$work/p.crt"
pfx_seed nokey "secret" -nokeys -in "$work/p.crt"
cp "$out/fuzz_pfx/exchange" "$out/fuzz_pfx/wrong-password"
printf 'X' | dd of="$out/fuzz_pfx/wrong-password" bs=1 seek=1 conv=notrunc 2>/dev/null

# PKCS #11 answers: nothing (the plain token), and a few choices of the first
# answers (slot list, slot and token information, searches, attributes).
: > "$out/fuzz_p11/plain"
printf '\x01\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' > "$out/fuzz_p11/three-slots"
printf '\x00\x01\x01\x00\x01\x01\x01\x01' > "$out/fuzz_p11/raw-texts"
printf '\x00\x00\x00\x01\x02\x03\x04\x05\x00\x00\x00\x01\x50' > "$out/fuzz_p11/objects"
head -c 512 /dev/urandom > "$out/fuzz_p11/random"

# Inputs that once found a fault, kept so that every run replays them.
for d in "$root"/tests/fuzz/regressions/*/; do
    cp "$d"* "$out/$(basename "$d")/"
done

for d in "$out"/*; do
    echo "seeds: $(basename "$d"): $(find "$d" -type f | wc -l)"
done
