// No Chromium on this machine: the browser tests are skipped (CTest reads 77
// as "skipped"), as the desktop tests skip without Xvfb.
import { existsSync } from "node:fs";

export default function setup(): void {
  const chromium = process.env.PLINVA_CHROMIUM ?? "/usr/bin/chromium";
  if (!existsSync(chromium)) {
    console.log(`skipped: ${chromium} is not installed (Debian's chromium package; scripts/setup.sh installs it)`);
    process.exit(77);
  }
}
