// Writes a ZIP of the named files of a folder with Go's archive/zip:
//
//	go run zip_writer.go store|deflate <zip> <folder> <name>...
//
// Names that end with "/" become folder entries.
package main

import (
	"archive/zip"
	"os"
	"path/filepath"
	"strings"
)

func main() {
	method := zip.Deflate
	if os.Args[1] == "store" {
		method = zip.Store
	}
	out, err := os.Create(os.Args[2])
	if err != nil {
		panic(err)
	}
	w := zip.NewWriter(out)
	for _, name := range os.Args[4:] {
		h := &zip.FileHeader{Name: name, Method: method}
		if strings.HasSuffix(name, "/") {
			h.Method = zip.Store
		}
		f, err := w.CreateHeader(h)
		if err != nil {
			panic(err)
		}
		if strings.HasSuffix(name, "/") {
			continue
		}
		data, err := os.ReadFile(filepath.Join(os.Args[3], name))
		if err != nil {
			panic(err)
		}
		if _, err := f.Write(data); err != nil {
			panic(err)
		}
	}
	if err := w.Close(); err != nil {
		panic(err)
	}
	if err := out.Close(); err != nil {
		panic(err)
	}
}
