# Authenticode signing of a Windows program with osslsigncode, shared by scripts/release and
# scripts/sign-exe (sourced, not run). Nothing here prints a key or a passphrase: the passphrase
# lives in one shell variable and reaches openssl and osslsigncode on file descriptor 3, a pipe
# fed by the shell's own printf, so it never shows in a process list or touches the disk.
#
#   signing_setup OPTIONS...   checks the key and certificate, reads the passphrase or PIN
#   signing_sign IN OUT        signs IN into OUT and verifies OUT
#   signing_record OUT         lines about the signature of OUT for a build record

fail() {
  echo "${0##*/}: $*" >&2
  exit 1
}

signing_pkcs12="" signing_key="" signing_certs="" signing_pass_file="" signing_module=""
signing_token=0     # the key is on a token: --key pkcs11:URI
signing_engine=""   # OpenSSL's pkcs11 engine, for a key on a token
signing_name="Korvel Setup" signing_url="" signing_timestamps=() signing_ca="" signing_tsa_ca=""
signing_has_pass=0 signing_pass=""
signing_leaf=""  # the signing certificate, PEM

# Feeds the passphrase to one command: CMD ... 3< <(signing_pass_line), CMD reading fd 3.
signing_pass_line() { printf '%s\n' "$signing_pass"; }

signing_setup() {
  while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || fail "$1 needs a value"
    case $1 in
      --pkcs12) signing_pkcs12=$2 ;;
      --key) signing_key=$2 ;;
      --certs) signing_certs=$2 ;;
      --pass-file) signing_pass_file=$2 ;;
      --pkcs11-module) signing_module=$2 ;;
      --name) signing_name=$2 ;;
      --url) signing_url=$2 ;;
      --timestamp) signing_timestamps+=("$2") ;;
      --ca) signing_ca=$2 ;;
      --tsa-ca) signing_tsa_ca=$2 ;;
      *) fail "unknown option $1" ;;
    esac
    shift 2
  done
  command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (scripts/install-deps osslsigncode)"
  command -v openssl >/dev/null || fail "openssl is not installed (scripts/install-deps openssl)"

  [[ $signing_key != pkcs11:* ]] || signing_token=1
  if [ -n "$signing_pkcs12" ]; then
    [ -z "$signing_key$signing_certs" ] || fail "give either --pkcs12 FILE or --key FILE --certs FILE, not both"
    [ -f "$signing_pkcs12" ] || fail "no signing key: $signing_pkcs12 does not exist"
  elif [ $signing_token -eq 1 ]; then
    [ -n "$signing_certs" ] || fail "a key on a token needs its certificate chain: give --certs FILE"
    [ -f "$signing_certs" ] || fail "no certificate chain: $signing_certs does not exist"
    # A PIN in the URI would show in every process list; the URI itself is not repeated.
    [[ $signing_key != *pin-value=* && $signing_key != *pin-source=* ]] ||
      fail "the key's URI must not carry the PIN (pin-value, pin-source): give it with --pass-file FILE"
    [ -z "$signing_module" ] || [ -f "$signing_module" ] ||
      fail "PKCS#11 module $signing_module does not exist"
    signing_engine="$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so"
    [ -f "$signing_engine" ] ||
      fail "OpenSSL's pkcs11 engine is not installed (scripts/install-deps libengine-pkcs11-openssl)"
  else
    [ -n "$signing_key" ] && [ -n "$signing_certs" ] ||
      fail "no signing key: give --pkcs12 FILE, or --key FILE and --certs FILE"
    [ -z "$signing_module" ] || fail "--pkcs11-module is for a key on a token (--key pkcs11:URI)"
    [ -f "$signing_key" ] || fail "no signing key: $signing_key does not exist"
    [ -f "$signing_certs" ] || fail "no certificate chain: $signing_certs does not exist"
  fi
  [ -z "$signing_ca" ] || [ -f "$signing_ca" ] || fail "CA file $signing_ca does not exist"
  [ -z "$signing_tsa_ca" ] || [ -f "$signing_tsa_ca" ] || fail "CA file $signing_tsa_ca does not exist"

  # The passphrase: a PKCS#12 file always has one (perhaps empty), a PEM key when it is encrypted;
  # a token takes its PIN the same ways.
  local what="the signing key has a passphrase" prompt="Passphrase of the signing key: "
  [ $signing_token -eq 0 ] || what="the token needs its PIN" prompt="PIN of the token: "
  if [ -n "$signing_pkcs12" ] || [ $signing_token -eq 1 ] || grep -q ENCRYPTED "$signing_key"; then
    signing_has_pass=1
    if [ -n "$signing_pass_file" ]; then
      [ -r "$signing_pass_file" ] || fail "passphrase file $signing_pass_file cannot be read"
      IFS= read -r signing_pass <"$signing_pass_file" || true  # no line end: still the line
      signing_pass=${signing_pass%$'\r'}
    elif { : </dev/tty; } 2>/dev/null; then
      IFS= read -r -s -p "$prompt" signing_pass </dev/tty || true
      echo >/dev/tty
    else
      fail "$what: give --pass-file FILE or run on a terminal"
    fi
  fi

  if [ -n "$signing_pkcs12" ]; then
    signing_leaf=$(openssl pkcs12 -in "$signing_pkcs12" -nokeys -clcerts -passin fd:3 2>/dev/null 3< <(signing_pass_line) ||
                   openssl pkcs12 -legacy -in "$signing_pkcs12" -nokeys -clcerts -passin fd:3 2>/dev/null 3< <(signing_pass_line)) ||
      fail "$signing_pkcs12 cannot be opened: a wrong passphrase, or not a PKCS#12 file"
    signing_leaf=$(openssl x509 <<<"$signing_leaf" 2>/dev/null) ||
      fail "$signing_pkcs12 holds no certificate of its key"
  elif [ $signing_token -eq 1 ]; then
    signing_leaf=$(openssl x509 -in "$signing_certs" 2>/dev/null) ||
      fail "$signing_certs holds no PEM certificate"
    signing_token_check
  else
    signing_leaf=$(openssl x509 -in "$signing_certs" 2>/dev/null) ||
      fail "$signing_certs holds no PEM certificate"
    local pass_args=()
    [ $signing_has_pass -eq 0 ] || pass_args=(-passin fd:3)
    local key_pub
    key_pub=$(openssl pkey -in "$signing_key" -pubout "${pass_args[@]}" 2>/dev/null 3< <(signing_pass_line)) ||
      fail "$signing_key cannot be opened: a wrong passphrase, or not a PEM private key"
    [ "$key_pub" = "$(openssl x509 -pubkey -noout <<<"$signing_leaf")" ] ||
      fail "the key $signing_key does not belong to the first certificate of $signing_certs"
  fi
  signing_check_certificate
}

# The key on the token opens with the PIN and belongs to the first certificate of the chain. What
# went wrong is read from the engine's messages, which never hold the PIN, and told in short.
signing_token_check() {
  local key_pub errors
  errors=$(mktemp)
  if ! key_pub=$(env ${signing_module:+PKCS11_MODULE_PATH="$signing_module"} openssl pkey \
                 -engine pkcs11 -inform engine -in "$signing_key" -pubout -passin fd:3 \
                 2>"$errors" 3< <(signing_pass_line)); then
    local why="it cannot be opened"
    if grep -q 'PIN incorrect\|PIN len range' "$errors"; then
      why="wrong PIN"
    elif grep -q 'PIN locked' "$errors"; then
      why="the token's PIN is locked"
    elif grep -q 'Unable to load\|cannot open shared object' "$errors"; then
      why="the token's PKCS#11 module cannot be loaded (--pkcs11-module FILE)"
    elif grep -q 'object not found\|private key was not found' "$errors"; then
      why="no such key on the token (pkcs11-tool --list-objects lists them)"
    fi
    rm -f "$errors"
    fail "the key on the token: $why"
  fi
  rm -f "$errors"
  [ "$key_pub" = "$(openssl x509 -pubkey -noout <<<"$signing_leaf")" ] ||
    fail "the key on the token does not belong to the first certificate of $signing_certs"
}

# The signing certificate must be meant for code signing (Windows refuses an Authenticode
# signature whose certificate lacks that use) and still valid.
signing_check_certificate() {
  local subject eku ku
  subject=$(openssl x509 -noout -subject -nameopt oneline <<<"$signing_leaf" | sed 's/^subject= *//')
  eku=$(openssl x509 -noout -ext extendedKeyUsage <<<"$signing_leaf" 2>/dev/null | tail -n +2)
  grep -q 'Code Signing' <<<"$eku" ||
    fail "the certificate \"$subject\" is not for code signing (its extended key usage lacks Code Signing)"
  ku=$(openssl x509 -noout -ext keyUsage <<<"$signing_leaf" 2>/dev/null | tail -n +2)
  [ -z "$ku" ] || grep -q 'Digital Signature' <<<"$ku" ||
    fail "the certificate \"$subject\" is not for code signing (its key usage lacks Digital Signature)"
  openssl x509 -noout -checkend 0 <<<"$signing_leaf" >/dev/null ||
    fail "the certificate \"$subject\" has expired ($(openssl x509 -noout -enddate <<<"$signing_leaf"))"
}

signing_sign() {  # signing_sign IN OUT
  local in=$1 out=$2 log tmp
  log=$(mktemp) tmp="$out.signing"
  local args=(sign -h sha256 -n "$signing_name")
  [ -z "$signing_url" ] || args+=(-i "$signing_url")
  local ts
  for ts in "${signing_timestamps[@]}"; do args+=(-ts "$ts"); done
  if [ -n "$signing_pkcs12" ]; then
    args+=(-pkcs12 "$signing_pkcs12")
  elif [ $signing_token -eq 1 ]; then
    args+=(-pkcs11engine "$signing_engine" -certs "$signing_certs" -key "$signing_key")
    [ -z "$signing_module" ] || args+=(-pkcs11module "$signing_module")
  else
    args+=(-certs "$signing_certs" -key "$signing_key")
  fi
  [ $signing_has_pass -eq 0 ] || args+=(-readpass /dev/fd/3)
  rm -f "$tmp"
  if ! osslsigncode "${args[@]}" -in "$in" -out "$tmp" >"$log" 2>&1 3< <(signing_pass_line); then
    cat "$log" >&2
    rm -f "$log" "$tmp"
    fail "signing $in failed"
  fi
  signing_verify "$tmp" "$log" || { rm -f "$log" "$tmp"; fail "the signature just made on $out does not verify"; }
  # What was signed is the file that was built, and nothing else.
  "$(dirname "${BASH_SOURCE[0]}")/../same-program" "$tmp" "$in" >"$log" 2>&1 ||
    { cat "$log" >&2; rm -f "$log" "$tmp"; fail "the signed $out is not $in with a signature"; }
  rm -f "$log"
  mv -f "$tmp" "$out"
}

signing_verify() {  # signing_verify FILE LOG: osslsigncode's verification, its output in LOG
  local args=(verify -in "$1")
  [ -z "$signing_ca" ] || args+=(-CAfile "$signing_ca")
  [ -z "$signing_tsa_ca" ] || args+=(-TSA-CAfile "$signing_tsa_ca")
  if ! osslsigncode "${args[@]}" >"$2" 2>&1; then
    cat "$2" >&2
    return 1
  fi
  # osslsigncode accepts a signature whose timestamp fails while the certificate is still valid;
  # that timestamp would be worthless the day the certificate expires.
  if [ ${#signing_timestamps[@]} -gt 0 ] && ! grep -q 'Timestamp Server Signature verification: ok' "$2"; then
    cat "$2" >&2
    echo "${0##*/}: the timestamp does not verify${signing_tsa_ca:+ against $signing_tsa_ca}" >&2
    return 1
  fi
}

signing_record() {  # signing_record SIGNED_FILE
  echo "signed SHA-256: $(sha256sum <"$1" | cut -d' ' -f1)"
  echo "signer: $(openssl x509 -noout -subject -nameopt oneline <<<"$signing_leaf" | sed 's/^subject= *//')"
  echo "issuer: $(openssl x509 -noout -issuer -nameopt oneline <<<"$signing_leaf" | sed 's/^issuer= *//')"
  echo "certificate: serial $(openssl x509 -noout -serial <<<"$signing_leaf" | sed 's/^serial=//'), $(openssl x509 -noout -enddate <<<"$signing_leaf" | sed 's/^notAfter=/valid until /')"
  if [ $signing_token -eq 1 ]; then
    echo "key: $signing_key, on a PKCS#11 token${signing_module:+ (module $signing_module)}"
  fi
  echo "signature: Authenticode, SHA-256, program name \"$signing_name\"${signing_url:+, URL $signing_url}"
  if [ ${#signing_timestamps[@]} -gt 0 ]; then
    echo "timestamp: RFC 3161 from ${signing_timestamps[*]}"
  else
    echo "timestamp: none (the signature is valid only while the certificate is)"
  fi
  echo "signed with: $(osslsigncode --version 2>&1 | head -1 | sed 's/, using:$//')"
}
