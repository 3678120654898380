// Writes LHA archives through jlha's library, which offers more methods
// than its command line: every line of the job file is
//   ARCHIVE METHOD LEVEL FILE...
// and each FILE becomes a member named by its last path component.
import java.io.BufferedReader;
import java.io.FileOutputStream;
import java.io.FileReader;
import java.nio.file.Files;
import java.nio.file.Paths;
import jp.gr.java_conf.dangan.util.lha.LhaHeader;
import jp.gr.java_conf.dangan.util.lha.LhaOutputStream;

public class JlhaWrite {
    public static void main(String[] args) throws Exception {
        try (BufferedReader jobs = new BufferedReader(new FileReader(args[0]))) {
            String line;
            while ((line = jobs.readLine()) != null) {
                String[] f = line.trim().split(" ");
                if (f.length < 4)
                    continue;
                try (LhaOutputStream out = new LhaOutputStream(new FileOutputStream(f[0]))) {
                    for (int i = 3; i < f.length; ++i) {
                        byte[] data = Files.readAllBytes(Paths.get(f[i]));
                        LhaHeader h = new LhaHeader(Paths.get(f[i]).getFileName().toString());
                        h.setCompressMethod(f[1]);
                        h.setHeaderLevel(Integer.parseInt(f[2]));
                        out.putNextEntry(h);
                        out.write(data);
                        out.closeEntry();
                    }
                }
            }
        }
    }
}
