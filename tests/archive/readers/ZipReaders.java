// Reads each ZIP given on the command line twice: through its central
// directory (ZipFile) and front to back through its local headers
// (ZipInputStream). Prints, per reader and file, one line per regular entry
// ("<reader>\t<index>\tentry\t<name as UTF-8 in hex>\t<SHA-256>") and then
// "<reader>\t<index>\tend", or "<reader>\t<index>\tfail\t<reason>".
import java.io.FileInputStream;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipInputStream;

public class ZipReaders {
  static String hex(byte[] bytes) {
    StringBuilder out = new StringBuilder();
    for (byte b : bytes) out.append(String.format("%02x", b & 0xFF));
    return out.toString();
  }

  static String digest(InputStream in) throws Exception {
    MessageDigest md = MessageDigest.getInstance("SHA-256");
    byte[] buf = new byte[65536];
    for (int n; (n = in.read(buf)) > 0; ) md.update(buf, 0, n);
    return hex(md.digest());
  }

  static String line(String name, String digest) {
    return "entry\t" + hex(name.getBytes(StandardCharsets.UTF_8)) + "\t" + digest;
  }

  static List<String> central(String path) throws Exception {
    List<String> lines = new ArrayList<>();
    try (ZipFile zip = new ZipFile(path)) {
      for (Enumeration<? extends ZipEntry> all = zip.entries(); all.hasMoreElements(); ) {
        ZipEntry e = all.nextElement();
        if (e.isDirectory()) continue;
        try (InputStream in = zip.getInputStream(e)) {
          lines.add(line(e.getName(), digest(in)));
        }
      }
    }
    return lines;
  }

  static List<String> streamed(String path) throws Exception {
    List<String> lines = new ArrayList<>();
    try (ZipInputStream in = new ZipInputStream(new FileInputStream(path))) {
      for (ZipEntry e; (e = in.getNextEntry()) != null; ) {
        if (e.isDirectory()) continue;
        lines.add(line(e.getName(), digest(in)));
      }
    }
    return lines;
  }

  interface Reader {
    List<String> read(String path) throws Exception;
  }

  static void report(String reader, int index, String path, Reader read) {
    try {
      for (String l : read.read(path)) System.out.println(reader + "\t" + index + "\t" + l);
      System.out.println(reader + "\t" + index + "\tend");
    } catch (Exception e) {
      System.out.println(reader + "\t" + index + "\tfail\t" + e.getClass().getSimpleName());
    }
  }

  public static void main(String[] args) {
    for (int i = 0; i < args.length; ++i) {
      report("java-zipfile", i, args[i], ZipReaders::central);
      report("java-stream", i, args[i], ZipReaders::streamed);
    }
  }
}
