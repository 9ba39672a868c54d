#!/usr/bin/env bash
# Throwaway certificates for https tests, made with the openssl command-line tool:
#   test_pki.sh DIR NAME...
# writes into DIR (PEM, and DER for the CAs, which is what Windows stores take):
#   ca.pem ca.der                 the test CA, which a test makes trusted (never the host's store)
#   other-ca.pem other-ca.der     a CA that nothing trusts
#   trusted.pem trusted.key       leaf for NAME... (DNS names), issued by the test CA
#   expired.pem expired.key       the same names, issued by the test CA, valid only in January 2020
#   otherhost.pem otherhost.key   issued by the test CA for other.korvel.test only
#   untrusted.pem untrusted.key   leaf for NAME..., issued by the CA that nothing trusts
#   sha1.pem                      leaf for NAME..., signed by the test CA with SHA-1
#   rsa1024.pem                   leaf for NAME... with an RSA key of 1024 bits
#   ec256.pem                     leaf for NAME... with an EC key on P-256
#   wildcard.pem                  leaf for *.korvel.test
#   wildcard-tld.pem              leaf for *.test, a wildcard over a single label
#   ip.pem                        leaf for the address 127.0.0.1 (an iPAddress name, no DNS name)
#   constrained-ca.pem            an intermediate CA under the test CA whose name constraints
#                                 exclude the first NAME
#   constrained.pem               leaf for NAME..., issued by the constrained CA
#   constrained-ok.pem            leaf for probe.korvel.test, issued by the constrained CA
#   cn-only.pem                   leaf with the first NAME as its CN and no alternative name,
#                                 issued by the constrained CA
#   crl.pem                       leaf for NAME... whose CRL distribution point is the URL in
#                                 KORVEL_TEST_CRL_URL (only made when that is set)
# Each leaf's .key is beside its .pem. A leaf file holds the leaf, and after it the intermediate
# CA that issued it if there is one: a server sends no root, as most servers do.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 DIR NAME..." >&2; exit 2; }
dir=$1
shift
mkdir -p "$dir"
cd "$dir"

san=""
for name in "$@"; do san+="${san:+,}DNS:$name"; done

ca() {  # ca NAME CN
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout "$1.key" -out "$1.pem" \
    -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
ca ca "Korvel Test CA"
ca other-ca "Korvel Unknown CA"

# A minimal `openssl ca` set-up: the one way openssl 3.0 sets a start date in the past.
database() {  # database ISSUER
  mkdir -p "$1.db"
  : >"$1.db/index.txt"
  cat >"$1.db/ca.cnf" <<CNF
[ca]
default_ca = this
[this]
database = $PWD/$1.db/index.txt
new_certs_dir = $PWD/$1.db
serial = $PWD/$1.db/serial
certificate = $PWD/$1.pem
private_key = $PWD/$1.key
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CNF
  openssl rand -hex 8 >"$1.db/serial"
}
database ca
database other-ca

# One 2048-bit key for every leaf that needs no other: making RSA keys is what takes the time.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out leaf.key 2>/dev/null

now=$(date -u +%s)
start=$(date -u -d "@$((now - 86400))" +%Y%m%d%H%M%SZ)
end=$(date -u -d "@$((now + 30 * 86400))" +%Y%m%d%H%M%SZ)

# sign FILE ISSUER EXTENSIONS [START END [DIGEST [CN]]]: a certificate for FILE.key.
sign() {
  local file=$1 issuer=$2 ext=$3 from=${4:-$start} to=${5:-$end} md=${6:-sha256}
  local cn=${7:-korvel-test}
  openssl req -new -key "$file.key" -out "$file.csr" -subj "/CN=$cn" 2>/dev/null
  printf '%s\n' "$ext" >"$file.ext"
  openssl ca -batch -notext -config "$issuer.db/ca.cnf" -in "$file.csr" -out "$file.pem" \
    -startdate "$from" -enddate "$to" -md "$md" -extfile "$file.ext" 2>/dev/null
  rm -f "$file.csr" "$file.ext"
  if [ "$issuer" != ca ] && [ "$issuer" != other-ca ]; then cat "$issuer.pem" >>"$file.pem"; fi
}
leafext() {  # leafext SUBJECT-ALT-NAMES [MORE]
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n'
  printf 'extendedKeyUsage=serverAuth\n'
  [ -n "$1" ] && printf 'subjectAltName=%s\n' "$1"
  [ -n "${2:-}" ] && printf '%s\n' "$2"
  return 0
}
leaf() {  # leaf FILE ISSUER SAN [START END [DIGEST [CN]]]
  cp leaf.key "$1.key"
  sign "$1" "$2" "$(leafext "$3")" "${@:4}"
}

leaf trusted ca "$san"
leaf expired ca "$san" 20200101000000Z 20200131000000Z
leaf otherhost ca "DNS:other.korvel.test"
leaf untrusted other-ca "$san"
leaf sha1 ca "$san" "$start" "$end" sha1
leaf wildcard ca "DNS:*.korvel.test"
leaf wildcard-tld ca "DNS:*.test"
leaf ip ca "IP:127.0.0.1"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa1024.key 2>/dev/null
sign rsa1024 ca "$(leafext "$san")"
# (No P-224 leaf: TLS clients offer no such curve, so a server with one gets no handshake at all.)
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec256.key 2>/dev/null
sign ec256 ca "$(leafext "$san")"

# The constrained intermediate, which sends itself along with its leaves.
cp leaf.key constrained-ca.key
sign constrained-ca ca "$(printf '%s\n' 'basicConstraints=critical,CA:TRUE' \
  'keyUsage=critical,keyCertSign,cRLSign' "nameConstraints=critical,excluded;DNS:$1")" \
  "$start" "$end" sha256 "Korvel Constrained CA"
database constrained-ca
leaf constrained constrained-ca "$san"
leaf constrained-ok constrained-ca "DNS:probe.korvel.test"
leaf cn-only constrained-ca "" "$start" "$end" sha256 "$1"

if [ -n "${KORVEL_TEST_CRL_URL:-}" ]; then
  cp leaf.key crl.key
  sign crl ca "$(leafext "$san" "crlDistributionPoints=URI:$KORVEL_TEST_CRL_URL")"
fi
