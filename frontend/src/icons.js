// The icon set of the pages: the program's icon keys mapped to icons of the
// lucide set. Only the icons imported here are bundled.

import i_archive from "lucide-static/icons/archive.svg";
import i_arrow_left from "lucide-static/icons/arrow-left.svg";
import i_ban from "lucide-static/icons/ban.svg";
import i_book_open from "lucide-static/icons/book-open.svg";
import i_calendar_check from "lucide-static/icons/calendar-check.svg";
import i_calendar_days from "lucide-static/icons/calendar-days.svg";
import i_case_sensitive from "lucide-static/icons/case-sensitive.svg";
import i_check from "lucide-static/icons/check.svg";
import i_circle_help from "lucide-static/icons/circle-help.svg";
import i_clipboard_list from "lucide-static/icons/clipboard-list.svg";
import i_clipboard_paste from "lucide-static/icons/clipboard-paste.svg";
import i_clock from "lucide-static/icons/clock.svg";
import i_cloud_download from "lucide-static/icons/cloud-download.svg";
import i_copy from "lucide-static/icons/copy.svg";
import i_database from "lucide-static/icons/database.svg";
import i_download from "lucide-static/icons/download.svg";
import i_external_link from "lucide-static/icons/external-link.svg";
import i_file_text from "lucide-static/icons/file-text.svg";
import i_folder_open from "lucide-static/icons/folder-open.svg";
import i_globe from "lucide-static/icons/globe.svg";
import i_hard_drive from "lucide-static/icons/hard-drive.svg";
import i_hash from "lucide-static/icons/hash.svg";
import i_history from "lucide-static/icons/history.svg";
import i_hourglass from "lucide-static/icons/hourglass.svg";
import i_info from "lucide-static/icons/info.svg";
import i_key_round from "lucide-static/icons/key-round.svg";
import i_mail from "lucide-static/icons/mail.svg";
import i_moon from "lucide-static/icons/moon.svg";
import i_network from "lucide-static/icons/network.svg";
import i_package_open from "lucide-static/icons/package-open.svg";
import i_pen_line from "lucide-static/icons/pen-line.svg";
import i_phone from "lucide-static/icons/phone.svg";
import i_play from "lucide-static/icons/play.svg";
import i_plug from "lucide-static/icons/plug.svg";
import i_refresh_cw from "lucide-static/icons/refresh-cw.svg";
import i_save from "lucide-static/icons/save.svg";
import i_scan_line from "lucide-static/icons/scan-line.svg";
import i_search from "lucide-static/icons/search.svg";
import i_send from "lucide-static/icons/send.svg";
import i_server from "lucide-static/icons/server.svg";
import i_settings from "lucide-static/icons/settings.svg";
import i_shield_check from "lucide-static/icons/shield-check.svg";
import i_square_plus from "lucide-static/icons/square-plus.svg";
import i_sun from "lucide-static/icons/sun.svg";
import i_timer_off from "lucide-static/icons/timer-off.svg";
import i_trash_2 from "lucide-static/icons/trash-2.svg";
import i_triangle_alert from "lucide-static/icons/triangle-alert.svg";
import i_upload from "lucide-static/icons/upload.svg";
import i_user_round from "lucide-static/icons/user-round.svg";
import i_x from "lucide-static/icons/x.svg";

const keyed = {
  server: i_server,
  plug: i_plug,
  play: i_play,
  history: i_history,
  database: i_database,
  successDate: i_calendar_check,
  network: i_network,
  add: i_square_plus,
  archive: i_archive,
  events: i_clipboard_list,
  backup: i_hard_drive,
  settings: i_settings,
  refresh: i_refresh_cw,
  sync: i_cloud_download,
  folder: i_folder_open,
  verify: i_shield_check,
  sign: i_pen_line,
  destroy: i_trash_2,
  issue: i_package_open,
  warning: i_triangle_alert,
  clock: i_clock,
  clockOff: i_timer_off,
  waiting: i_hourglass,
  info: i_circle_help,
  check: i_check,
  ban: i_ban,
  globe: i_globe,
  key: i_key_round,
  font: i_case_sensitive,
  download: i_download,
  upload: i_upload,
  save: i_save,
  file: i_file_text,
  scan: i_scan_line,
  copy: i_copy,
  paste: i_clipboard_paste,
  close: i_x,
  calendar: i_calendar_days,
  person: i_user_round,
  hash: i_hash,
  back: i_arrow_left,
  about: i_info,
  external: i_external_link,
  book: i_book_open,
  mail: i_mail,
  phone: i_phone,
};

// Icons the pages use outside the keyed table.
const extra = {
  search: i_search,
  moon: i_moon,
  sun: i_sun,
  send: i_send,
};

const markup = new Map();
for (const [name, svg] of [...Object.entries(keyed), ...Object.entries(extra)]) {
  markup.set(name, svg.replace("<svg ", '<svg aria-hidden="true" focusable="false" '));
}

// Every name the set knows: the keyed table first, then the extra icons.
export const iconNames = Object.freeze([...markup.keys()]);

// The bare inline SVG of an icon, or "" for an unknown name.
export function iconSvg(name) {
  return markup.get(name) ?? "";
}

// The icon wrapped in a decorative element hidden from assistive technology.
export function icon(name) {
  return `<span class="grid-icon" aria-hidden="true">${iconSvg(name)}</span>`;
}

// Fills every placeholder element carrying data-icon="<name>" inside root
// with the icon, making it the decorative "grid-icon" wrapper itself (its own
// classes stay).
export function fillIcons(root) {
  for (const slot of root.querySelectorAll("[data-icon]")) {
    const name = slot.getAttribute("data-icon");
    slot.removeAttribute("data-icon");
    slot.classList.add("grid-icon");
    slot.setAttribute("aria-hidden", "true");
    slot.innerHTML = iconSvg(name);
  }
}
