# cmake -DDIR=folder -DFILES=a,b,c -P Sha256Sums.cmake: writes DIR/SHA256SUMS over the files
# named (relative to DIR), one "HASH  NAME" line each, as sha256sum writes them and
# `sha256sum -c SHA256SUMS` reads them in DIR.
string(REPLACE "," ";" files "${FILES}")
set(text "")
foreach(name IN LISTS files)
  file(SHA256 ${DIR}/${name} hash)
  string(APPEND text "${hash}  ${name}\n")
endforeach()
file(WRITE ${DIR}/SHA256SUMS.tmp "${text}")
file(RENAME ${DIR}/SHA256SUMS.tmp ${DIR}/SHA256SUMS)
