// Writes a ZIP with Java's ZipOutputStream, as a writer of packages might:
// "java ZipWriter.java <zip> <folder> <name>...", each name a file of the
// folder, or a folder entry when it ends with "/". Entries are deflated with
// data descriptors, as the stream writes them by default.
import java.io.FileOutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.zip.ZipEntry;
import java.util.zip.ZipOutputStream;

public class ZipWriter {
  public static void main(String[] args) throws Exception {
    try (ZipOutputStream out = new ZipOutputStream(new FileOutputStream(args[0]))) {
      for (int i = 2; i < args.length; ++i) {
        out.putNextEntry(new ZipEntry(args[i]));
        if (!args[i].endsWith("/")) out.write(Files.readAllBytes(Path.of(args[1], args[i])));
        out.closeEntry();
      }
    }
  }
}
