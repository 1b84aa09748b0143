#!/usr/bin/env bash
# Creates <root>/.env with fresh random secrets when the tree has none, readable by its owner only.
# An existing file is never touched. No secret is ever printed: only where the file is.
# Usage: scripts/create-env.sh [root]
set -euo pipefail

root="$(cd "${1:-.}" && pwd)"
env_file="$root/.env"

if [ -e "$env_file" ]; then
  echo "Settings: $env_file (the super administrator signs in with SUPER_ADMIN_EMAIL and SUPER_ADMIN_PASSWORD from it)."
  exit 0
fi

# URL-safe base64 of n random bytes.
random_urlsafe() { head -c "$1" /dev/urandom | base64 -w0 | tr '+/' '-_'; }

auth_secret_key="$(head -c 48 /dev/urandom | od -An -tx1 | tr -d ' \n')"   # 96 hexadecimal digits
fernet_key="$(random_urlsafe 32)"                                            # 44 characters
# 24 random characters, then one of each class the password policy asks for. No quote or blank, so
# the value reads back unchanged from its single quotes.
super_admin_password="$(random_urlsafe 18)Qz7%"

umask 077
tmp_file="$(mktemp "$root/.env.XXXXXX")"
trap 'rm -f "$tmp_file"' EXIT
cat > "$tmp_file" <<SETTINGS
# Created by scripts/create-env.sh on $(date -u +%Y-%m-%dT%H:%M:%SZ). Keep this file private: it
# holds the server's signing and encryption keys and the super administrator's password. Changing
# AUTH_SECRET_KEY signs everybody out; changing SIP_CREDENTIAL_ENCRYPTION_KEY makes stored SIP
# passwords unreadable.
AUTH_SECRET_KEY=$auth_secret_key
SIP_CREDENTIAL_ENCRYPTION_KEY=$fernet_key
SUPER_ADMIN_EMAIL=admin@quorvel.local
SUPER_ADMIN_PASSWORD='$super_admin_password'
SETTINGS
chmod 600 "$tmp_file"
mv "$tmp_file" "$env_file"
trap - EXIT

echo "Created $env_file with fresh random keys."
echo "The super administrator signs in with SUPER_ADMIN_EMAIL and SUPER_ADMIN_PASSWORD from that file."
