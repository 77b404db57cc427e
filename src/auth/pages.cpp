#include "auth/pages.hpp"

namespace qm::auth {

const char* const LOGIN_SUCCESS_PAGE = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Quillmark - Login Successful</title>
<style>
* { margin: 0; padding: 0; box-sizing: border-box; }
body {
  min-height: 100vh;
  display: flex;
  align-items: center;
  justify-content: center;
  background: linear-gradient(135deg, #0a0a0a 0%, #1a1a2e 50%, #16213e 100%);
  font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Helvetica, Arial, sans-serif;
  color: #fafafa;
}
.container {
  text-align: center;
  padding: 48px;
  max-width: 420px;
}
.logo {
  font-size: 32px;
  font-weight: 700;
  background: linear-gradient(135deg, #3b82f6, #8b5cf6);
  -webkit-background-clip: text;
  background-clip: text;
  -webkit-text-fill-color: transparent;
  margin-bottom: 32px;
}
.check {
  width: 80px;
  height: 80px;
  margin: 0 auto 24px;
  border-radius: 50%;
  background: linear-gradient(135deg, #22c55e, #16a34a);
  display: flex;
  align-items: center;
  justify-content: center;
  box-shadow: 0 0 40px rgba(34, 197, 94, 0.3);
  animation: pulse 2s ease-in-out infinite;
}
.check svg { width: 40px; height: 40px; }
@keyframes pulse {
  0%, 100% { transform: scale(1); box-shadow: 0 0 40px rgba(34, 197, 94, 0.3); }
  50% { transform: scale(1.05); box-shadow: 0 0 60px rgba(34, 197, 94, 0.5); }
}
h1 { font-size: 24px; font-weight: 600; margin-bottom: 12px; }
p { font-size: 14px; color: #a1a1aa; line-height: 1.6; margin-bottom: 24px; }
.hint {
  padding: 16px;
  border-radius: 12px;
  background: rgba(255, 255, 255, 0.05);
  border: 1px solid rgba(255, 255, 255, 0.1);
  font-size: 13px;
  color: #71717a;
  margin-bottom: 24px;
}
button {
  padding: 12px 32px;
  border: none;
  border-radius: 8px;
  background: linear-gradient(135deg, #3b82f6, #8b5cf6);
  color: white;
  font-size: 14px;
  font-weight: 500;
  cursor: pointer;
  transition: transform 0.2s, box-shadow 0.2s;
}
button:hover {
  transform: translateY(-2px);
  box-shadow: 0 8px 24px rgba(59, 130, 246, 0.4);
}
</style>
</head>
<body>
<div class="container">
  <div class="logo">Quillmark</div>
  <div class="check">
    <svg viewBox="0 0 24 24" fill="none" stroke="white" stroke-width="3" stroke-linecap="round" stroke-linejoin="round">
      <polyline points="20 6 9 17 4 12"></polyline>
    </svg>
  </div>
  <h1>Login Successful!</h1>
  <p>Your account has been connected successfully.</p>
  <div class="hint">You can now close this tab and return to the Quillmark app.</div>
  <button onclick="window.close()">Close Tab</button>
</div>
</body>
</html>
)html";

}  // namespace qm::auth
