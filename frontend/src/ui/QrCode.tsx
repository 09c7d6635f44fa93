// A QR code drawn as an SVG: one path of dark modules on a light square with
// the quiet zone the standard asks for, so a phone reads it in either theme.
import encodeQR from "@paulmillr/qr";

export function QrCode(props: { text: string; label: string; testId?: string; size?: number }) {
  const modules = encodeQR(props.text, "raw", { ecc: "medium", border: 4 });
  const n = modules.length;
  let path = "";
  modules.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (dark) path += `M${x} ${y}h1v1h-1z`;
    }),
  );
  const size = props.size ?? 200;
  return (
    <svg class="qr-code" role="img" aria-label={props.label} width={size} height={size} viewBox={`0 0 ${n} ${n}`} shape-rendering="crispEdges" data-testid={props.testId}>
      <rect width={n} height={n} fill="#fff" />
      <path d={path} fill="#000" />
    </svg>
  );
}
