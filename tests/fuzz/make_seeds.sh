#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into OUT/<target>/: certificates
# (the committed fixtures and a few made here with OpenSSL), the texts of the
# string tables, bus messages of each argument kind, and token images made by
# tksim. Usage: make_seeds.sh BIN_DIR OUT_DIR
set -euo pipefail
bin=$1
out=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -rf "$out"
mkdir -p "$out"/{fuzz_cert,fuzz_texts,fuzz_bus,fuzz_token_bytes,fuzz_token_contents}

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

for d in "$out"/*; do
    echo "seeds: $(basename "$d"): $(find "$d" -type f | wc -l)"
done
