// Test page for the agent's page tools: a controlled input, whose value React keeps in
// state and which only changes when React sees the change.
import { useState } from 'react'
import { createRoot } from 'react-dom/client'

function Greeting() {
  const [name, setName] = useState('')
  return (
    <div>
      <input id="name" placeholder="Name" value={name} onChange={(e) => setName(e.target.value)} />
      <p id="echo">Hello {name}</p>
    </div>
  )
}

createRoot(document.getElementById('root')!).render(<Greeting />)
