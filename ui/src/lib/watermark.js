// The signed-in BRAIN user id as a nearly invisible, tiled page layer (dark and light text, so
// it survives on any background). Removing a layer brings both back.

export const WATERMARK_IDS = ['__app_watermark_dark__', '__app_watermark_light__'];
const COLORS = ['#000000', '#ffffff'];
const TILE_WIDTH = 420;
const TILE_HEIGHT = 300;

export function drawWatermarkTile(doc, text, color, ratio) {
  const canvas = doc.createElement('canvas');
  canvas.width = TILE_WIDTH * ratio;
  canvas.height = TILE_HEIGHT * ratio;
  const ctx = canvas.getContext('2d');
  if (ctx) {
    ctx.scale(ratio, ratio);
    ctx.clearRect(0, 0, TILE_WIDTH, TILE_HEIGHT);
    ctx.globalAlpha = 0.01;
    ctx.fillStyle = color;
    ctx.font = '700 42px sans-serif';
    ctx.translate(TILE_WIDTH / 2, TILE_HEIGHT / 2);
    ctx.rotate((-30 * Math.PI) / 180);
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(text, 0, 0);
  }
  return canvas.toDataURL('image/png');
}

export function createWatermark(win = window) {
  const doc = win.document;
  let observer = null;
  let currentId = '';

  function removeLayers() {
    for (const id of WATERMARK_IDS) doc.getElementById(id)?.remove();
  }

  function addLayers() {
    removeLayers();
    const ratio = Number(win.devicePixelRatio) || 1;
    WATERMARK_IDS.forEach((id, i) => {
      const layer = doc.createElement('div');
      layer.id = id;
      const tile = drawWatermarkTile(doc, currentId, COLORS[i], ratio);
      Object.assign(layer.style, {
        position: 'fixed',
        inset: '0',
        top: '0',
        right: '0',
        bottom: '0',
        left: '0',
        zIndex: '99999',
        pointerEvents: 'none',
        backgroundImage: `url("${tile}")`,
        backgroundRepeat: 'repeat',
        backgroundSize: `${TILE_WIDTH}px ${TILE_HEIGHT}px`,
      });
      doc.body.appendChild(layer);
    });
  }

  function apply(userId) {
    currentId = String(userId ?? '');
    if (!currentId) {
      observer?.disconnect();
      observer = null;
      removeLayers();
      return;
    }
    addLayers();
    if (!observer) {
      observer = new win.MutationObserver(() => {
        if (currentId && WATERMARK_IDS.some((id) => !doc.getElementById(id))) addLayers();
      });
      observer.observe(doc.body, { childList: true, subtree: true });
    }
  }

  return { apply, dispose: () => apply('') };
}
