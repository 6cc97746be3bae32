// Failure texts shared by the pages' layers: an operation's own sentence
// followed by the cause, composed one way everywhere: typed secrets masked,
// internal step names dropped, the cause's first letter capitalised.
export const MASK = "••••";

// The cause of a failure as text: the error's message, or the value itself
// when it is text, trimmed.
export function causeText(err) {
  if (typeof err === "string") return err.trim();
  if (err instanceof Error) return String(err.message ?? "").trim();
  if (err && typeof err === "object" && typeof err.message === "string") return err.message.trim();
  return err == null ? "" : String(err).trim();
}

// Replaces every typed secret in `text` by the mask, longest first, so that
// a secret holding a shorter one is never half masked.
export function maskSecrets(text, secrets = []) {
  const list = [...new Set(secrets.filter((s) => typeof s === "string" && s !== ""))].sort(
    (a, b) => b.length - a.length,
  );
  let out = text;
  for (const secret of list) out = out.split(secret).join(MASK);
  return out;
}

// Leading names of internal steps that a cause may carry ("check: ",
// "getList: ", a bound method's full name): a word of Latin letters, digits
// and ".", "/", "_" or "-" followed by a colon and a blank.
const STEP_PREFIX = /^[A-Za-z][\w./-]*:\s+/;

const PLAIN_WORD = /^\p{L}+[,;:!?.]?(\s|$)/u;

// A cause as a person reads it: without step names in front, first letter
// capitalised.
export function readableCause(cause) {
  let text = cause;
  for (let next = text.replace(STEP_PREFIX, ""); next !== text && next !== ""; next = text.replace(STEP_PREFIX, "")) {
    text = next;
  }
  // A cause that starts with an address, a path or a code stays as it is.
  if (!PLAIN_WORD.test(text)) return text;
  const head = String.fromCodePoint(text.codePointAt(0));
  return head.toLocaleUpperCase("ru") + text.slice(head.length);
}

// The operation's own sentence, a blank and the readable masked cause; the
// sentence alone when there is no cause.
export function failureText(sentence, err, secrets = []) {
  const cause = readableCause(maskSecrets(causeText(err), secrets));
  return cause ? `${sentence} ${cause}` : sentence;
}
