// Drives Debian's Chromium (headless) through the service's pages and prints what the page
// shows as one JSON line; a screenshot of each page goes to the artefact directory.
//
//   node pages.mjs dashboard|swagger BASE_URL ARTEFACT_DIR
//
// NODE_PATH must name the node_modules that hold playwright-core (.local/web/node_modules).
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(path.join(process.env.NODE_PATH || ".", "noop.js"));
const { chromium } = require("playwright-core");

const [mode, base, artefacts] = process.argv.slice(2);
const kWait = 20000;  // bound for each wait; the page normally answers within a few seconds

async function dashboard(page) {
  await page.goto(base + "/debug/dashboard/");
  // Three frames mean the stream runs, not only that the socket opened.
  await page.waitForFunction(() => window.dashboard && window.dashboard.frames >= 3, null,
                             { timeout: kWait });
  const result = await page.evaluate(() => ({
    frames: window.dashboard.frames,
    points: window.dashboard.points(),
    last: window.dashboard.last,
    canvases: document.querySelectorAll("canvas").length,
  }));
  await page.screenshot({ path: path.join(artefacts, "dashboard.png"), fullPage: true });
  return result;
}

async function swagger(page) {
  await page.goto(base + "/swagger/index.html");
  const select = page.locator("select#select");
  await select.waitFor({ timeout: kWait });
  const descriptions = await select.locator("option").allTextContents();
  // Both descriptions must render; the health check is tried from the complete one.
  const titles = [];
  for (const name of descriptions) {
    await select.selectOption({ label: name });
    await page.locator(".info .title").filter({ hasText: name.split(" (")[0].split(":")[0] })
        .waitFor({ timeout: kWait });
    titles.push(await page.locator(".info .title").first().innerText());
  }
  await select.selectOption({ label: descriptions.find((d) => d.includes("api.json")) });
  const op = page.locator("#operations-Internal-get_api_health_check");
  await op.locator(".opblock-summary").click();
  await op.locator("button.try-out__btn").click();
  await op.locator("button.execute").click();
  const body = op.locator(".responses-wrapper .live-responses-table .response-col_description pre");
  await body.first().waitFor({ timeout: kWait });
  const answer = await body.first().innerText();
  const status = await op.locator(".live-responses-table .response .response-col_status")
      .first().innerText();
  await page.screenshot({ path: path.join(artefacts, "swagger.png"), fullPage: true });
  return { descriptions, titles, status: status.trim(), answer };
}

const browser = await chromium.launch({
  executablePath: process.env.FS_CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--headless=new"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  // Everything the pages use is compiled into the service: nothing may be fetched elsewhere.
  const outside = [];
  page.on("request", (r) => {
    if (!r.url().startsWith(base + "/") && !r.url().startsWith("data:")) outside.push(r.url());
  });
  const result = mode === "dashboard" ? await dashboard(page) : await swagger(page);
  result.outside = outside;
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
