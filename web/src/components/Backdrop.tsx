/**
 * The fixed decoration behind every screen: a gradient hairline and three soft glows. Each glow fades out
 * inside the circle of its square, so the square needs no round clip (which every repaint behind it
 * would draw again).
 */
export function Backdrop() {
  return (
    <div aria-hidden="true" className="pointer-events-none fixed inset-0 -z-10 overflow-hidden">
      <div className="absolute inset-x-0 top-0 h-px bg-linear-to-r from-pink/80 via-violet/80 to-teal/80" />
      <div className="absolute -top-[256px] -left-[192px] size-[560px] bg-[radial-gradient(circle,rgb(255_62_165/0.22)_0%,transparent_65%)]" />
      <div className="absolute top-1/3 -right-[224px] size-[600px] bg-[radial-gradient(circle,rgb(79_240_216/0.13)_0%,transparent_65%)]" />
      <div className="absolute -bottom-[320px] left-1/4 size-[640px] bg-[radial-gradient(circle,rgb(177_77_255/0.16)_0%,transparent_65%)]" />
    </div>
  );
}
