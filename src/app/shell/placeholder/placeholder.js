const line = document.getElementById('bridge');
line.textContent = typeof window.__BVZ__ !== 'undefined'
  ? 'Desktop bridge: connected'
  : 'Desktop bridge: not available (open this page in the desktop application)';
