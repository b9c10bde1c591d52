#!/bin/sh
# The build refuses a delete in vault code that passes no grant of
# mayDeleteFromVault (cmake/check_vault_deletes.sh): the sources as they
# are pass, and a copy of them with one raw delete planted fails, naming
# it, for each way a new path could delete past the grant.
# Usage: test_vault_deletes.sh <source folder>
src=$1
check=$src/cmake/check_vault_deletes.sh
out=$(mktemp)
copy=$(mktemp -d)
trap 'rm -rf "$out" "$copy"' EXIT
if ! sh "$check" "$src" >"$out" 2>&1; then
  echo "the sources as they are do not pass:"; cat "$out"; exit 1
fi

# file | the line planted | what the check must name
mkdir "$copy/tree" "$copy/tree/cmake"
for folder in foundation storage vaults backup restore engine; do cp -r "$src/$folder" "$copy/tree/"; done
cp "$check" "$copy/tree/cmake/"
while IFS='|' read -r file planted named; do
  cp "$copy/tree/$file" "$copy/kept"
  printf '%s\n' "$planted" >>"$copy/tree/$file"
  if sh "$copy/tree/cmake/check_vault_deletes.sh" "$copy/tree" >"$out" 2>&1; then
    echo "a planted [$planted] in $file passes the check"; cat "$out"; exit 1
  fi
  if ! grep -q "$named" "$out"; then
    echo "the check failed on [$planted] in $file, but does not name it:"; cat "$out"; exit 1
  fi
  cp "$copy/kept" "$copy/tree/$file"
done <<'CASES'
vaults/retention.cpp|void planted(int fd) { unlinkat(fd, "object", 0); }|vaults/retention.cpp:
vaults/mirror.cpp|void planted() { std::filesystem::remove_all("/vault"); }|vaults/mirror.cpp:
vaults/keepaside.h|inline int planted(const LocalVault& v) { return local_delete(v, "x"); }|vaults/keepaside.h:
vaults/vaultcopy.cpp|int planted(const StorageMethodOps* m, SlotCall c) { return m->remove(c, "x"); }|vaults/vaultcopy.cpp:
restore/histories.cpp|void planted(const char* p) { ::unlink(p); }|restore/histories.cpp:
engine/upgrade_vault.cpp|void planted(const char* p) { deleteTree(p); }|engine/upgrade_vault.cpp:
restore/restore.cpp|DeletionGrant planted() { return issueDeletionGrant(0, true); }|restore/restore.cpp:
CASES
echo "a raw delete in vault code, and a grant made past mayDeleteFromVault, fail the build's check"
