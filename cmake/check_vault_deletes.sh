#!/bin/sh
# Every delete in vault code passes one decision, mayDeleteFromVault
# (vaults/deletion.h), whose grant the deleting functions take
# (vault_delete, local_remove_folder, removeEntryBeneath). This refuses the
# build when vault code deletes past it: a call of the system's deletes, of
# foundation's deleting helpers, or of a storage method's own delete, in
# vaults/ or in a file of another folder that deletes from a vault (one that
# names vault_delete, mayDeleteFromVault, removeEntryBeneath or
# local_remove_folder); and a grant made anywhere but vaults/deletion.cpp.
# Usage: check_vault_deletes.sh <source folder>
src=$1
cd "$src" || exit 2

# The files allowed a raw delete, each for its reason:
# - vaults/workfiles.cpp: removeWorkFile and removeWorkFolder, the run's
#   own files in the cache and logs folders, which lie in no vault; vault
#   code removes those by these names, so that every other delete there
#   stands out.
allowed='vaults/workfiles.cpp'

deleting='vault_delete|mayDeleteFromVault|removeEntryBeneath|local_remove_folder'
files=$( (ls vaults/*.cpp vaults/*.h 2>/dev/null
          grep -lE "\\b($deleting)\\b" restore/*.cpp restore/*.h engine/*.cpp engine/*.h backup/*.cpp backup/*.h \
            2>/dev/null) | sort -u)

raw='(^|[^[:alnum:]_])(unlink|unlinkat|remove|rmdir|remove_all|deleteTree|deleteTreeAt|removeFile|DeleteFile|unlinkFile|removeDirectory|unlinkBeneath|removeFolderBeneath|local_delete|s3_delete|s3_delete_v2|KREL_winsvc_delete|winsvc_delete_retry|s3DeleteObject|ftp_delete|sftp_delete)[[:space:]]*[(]|(->|[.])[[:space:]]*remove[[:space:]]*[(]'
scanned=""
for f in $files; do
  case " $allowed " in *" $f "*) ;; *) scanned="$scanned $f" ;; esac
done
# Line comments say why, and name these functions freely.
found=$(awk -v raw="$raw" '{ line = $0; sub("//.*$", "", line); if (line ~ raw) print FILENAME ":" FNR ":" $0 }' $scanned)
if [ -n "$found" ]; then
  echo "raw deletes in vault code (ask mayDeleteFromVault and pass its grant to vault_delete,"
  echo "local_remove_folder or removeEntryBeneath; a work file outside every vault goes by"
  echo "removeWorkFile of vaults/workfiles.h):"
  echo "$found"
  exit 1
fi

grants=$(grep -rnE '\bissueDeletionGrant\b' --include='*.cpp' --include='*.h' --exclude-dir=.git --exclude-dir='build*' . |
         sed 's|^\./||' | grep -vE '^(foundation/deletion_grant\.h|vaults/deletion\.cpp):')
if [ -n "$grants" ]; then
  echo "a deletion grant made past mayDeleteFromVault (only vaults/deletion.cpp makes one):"
  echo "$grants"
  exit 1
fi
echo "every delete in vault code passes mayDeleteFromVault"
