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
# Each leaf file holds the leaf only: a server sends no CA certificate, as most servers do.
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
for issuer in ca other-ca; do
  mkdir -p "$issuer.db"
  : >"$issuer.db/index.txt"
  cat >"$issuer.db/ca.cnf" <<EOF
[ca]
default_ca = this
[this]
database = $PWD/$issuer.db/index.txt
new_certs_dir = $PWD/$issuer.db
serial = $PWD/$issuer.db/serial
certificate = $PWD/$issuer.pem
private_key = $PWD/$issuer.key
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
EOF
  openssl rand -hex 8 >"$issuer.db/serial"
done

leaf() {  # leaf FILE ISSUER SAN START END
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=korvel-test" \
    2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
    "$3" >"$1.ext"
  openssl ca -batch -notext -config "$2.db/ca.cnf" -in "$1.csr" -out "$1.pem" \
    -startdate "$4" -enddate "$5" -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
now=$(date -u +%s)
start=$(date -u -d "@$((now - 86400))" +%Y%m%d%H%M%SZ)
end=$(date -u -d "@$((now + 30 * 86400))" +%Y%m%d%H%M%SZ)
leaf trusted ca "$san" "$start" "$end"
leaf expired ca "$san" 20200101000000Z 20200131000000Z
leaf otherhost ca "DNS:other.korvel.test" "$start" "$end"
leaf untrusted other-ca "$san" "$start" "$end"
