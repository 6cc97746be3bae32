# Reads each ZIP given on the command line with Python's zipfile and prints,
# per file, one line per regular entry ("python\t<index>\tentry\t<name as
# UTF-8 in hex>\t<SHA-256 of its content>") and then "python\t<index>\tend",
# or "python\t<index>\tfail\t<reason>" when zipfile refuses the file.
import hashlib
import sys
import zipfile

for index, path in enumerate(sys.argv[1:]):
    try:
        lines = []
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                if info.is_dir():
                    continue
                digest = hashlib.sha256(z.read(info)).hexdigest()
                name = info.filename.encode("utf-8", "surrogateescape").hex()
                lines.append(f"python\t{index}\tentry\t{name}\t{digest}")
    except Exception as e:  # any refusal is a result here
        print(f"python\t{index}\tfail\t{type(e).__name__}")
        continue
    for line in lines:
        print(line)
    print(f"python\t{index}\tend")
